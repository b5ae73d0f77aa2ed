// Connection set-up against a local sshd, for each key exchange method:
// this program's engine next to OpenSSH's ssh on the same server in the same
// run, the server forced to the one method ("KexAlgorithms" in its
// configuration), the client offering its usual list.
// - Setup: from the start of the connection to a command's output and the
//   end of the session ("echo ok", public key log-in).
// - Kex: from the start of the connection to the end of the first key
//   exchange, where the client looks the host key up: this program's
//   engine asks about the unknown key and is told to stop; ssh stops there
//   too, with "StrictHostKeyChecking=yes" and no known hosts. (ssh looks
//   the key up before it computes the shared secret and checks the
//   signature, the engine after: the engine's figure holds one modular
//   exponentiation or curve multiplication and one signature check more.)
// ssh's figures include starting the ssh process (a few milliseconds), the
// engine's its host name lookup thread. A method that this build's engine
// does not offer is reported as skipped.
#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "protocols/Ssh.h"

#include "LoopbackSshd.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace benchsshd;

const char *const Methods[] = {"curve25519-sha256", "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1",
                               "diffie-hellman-group1-sha1"};

class Owner : public SCPHandlerSocketOwner {
public:
    void ProtocolReplaced(Protocol *, Protocol *) override {}
    void ConnectionClosed(Protocol *, int) override { closed = true; }
    bool closed = false;
};

// Notes when the engine asks about the host key, and answers as told.
class KeyWatch : public QuietInteractor {
public:
    int AskHostKeyUnknown(const QString &, const QString &, int, const QString &, const QString &) override
    {
        if (!asked)
            askedNs = clock ? clock->nsecsElapsed() : 0;
        asked = true;
        return accept ? HostKeyResult::ConnectOnce : HostKeyResult::DontConnect;
    }
    const QElapsedTimer *clock = nullptr;
    bool accept = true;
    bool asked = false;
    qint64 askedNs = 0;
};

Setup &Server()
{
    static int argc = 1;
    static char name[] = "bench_Ssh2setup";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Setup setup;
    return setup;
}

// The server offers exactly `method` (restarted when that changes).
bool ServeMethod(const char *method)
{
    static std::string serving;
    Setup &s = Server();
    if (!s.ok)
        return false;
    if (serving == method)
        return true;
    serving = method;
    return s.Start(QByteArray("KexAlgorithms ") + method + "\n");
}

struct Outcome {
    bool ok = false;
    bool keyAsked = false;
    qint64 ns = 0;
};

// One connection of the engine; the time to the host key question (kexOnly)
// or to the end of the session.
Outcome OwnConnection(bool kexOnly)
{
    Setup &s = Server();
    Options::Get();
    QObject home;
    AppFormSocketHolder holder(&home);
    KeyWatch ui;
    ui.holder = &holder;
    ui.accept = !kexOnly;
    Owner owner;
    QByteArray output;
    QElapsedTimer clock;
    ui.clock = &clock;
    clock.start();
    auto *engine = new SSH(&ui, false, LoopbackProfile(s));
    holder.AttachSCPHandler(engine, &owner);
    engine->SetCommand(
        "echo ok",
        [&](SSHProtocol *, const uint8_t *data, int length, bool extended) {
            if (!extended)
                output.append(reinterpret_cast<const char *>(data), length);
        },
        SSHWriteCallback(), false);
    engine->Start();
    while (!owner.closed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    Outcome outcome;
    outcome.ns = kexOnly ? ui.askedNs : clock.nsecsElapsed();
    outcome.keyAsked = ui.asked;
    outcome.ok = ui.asked && (kexOnly || output == "ok\n");
    holder.DetachWindow(&owner);
    return outcome;
}

Outcome OpenSshConnection(const char *method, bool kexOnly)
{
    Setup &s = Server();
    // ssh leaves the SHA-1 methods out of its own list: it is given the
    // server's one method.
    QStringList args{"-i", s.key, "-p", QString::number(s.port), "-o", "UserKnownHostsFile=/dev/null",
                     "-o", "BatchMode=yes", "-o", "Compression=no", "-o", QStringLiteral("KexAlgorithms=") + method,
                     "-o", kexOnly ? "StrictHostKeyChecking=yes" : "StrictHostKeyChecking=no",
                     "-o", "LogLevel=ERROR", s.user + "@127.0.0.1", "echo ok"};
    QProcess ssh;
    QElapsedTimer clock;
    clock.start();
    ssh.start("/usr/bin/ssh", args);
    const bool ended = ssh.waitForFinished(60000);
    Outcome outcome;
    outcome.ns = clock.nsecsElapsed();
    const QByteArray out = ssh.readAllStandardOutput();
    const QByteArray err = ssh.readAllStandardError();
    if (kexOnly)
        outcome.ok = ended && out.isEmpty() && err.contains("Host key verification failed");
    else
        outcome.ok = ended && ssh.exitCode() == 0 && out == "ok\n";
    return outcome;
}

// Mean milliseconds by benchmark name, for the summary.
std::map<std::string, double> &Means()
{
    static struct Summary {
        std::map<std::string, double> means;
        ~Summary()
        {
            if (means.empty())
                return;
            std::printf("\nConnection set-up over loopback sshd, mean ms (Corvantel / ssh):\n");
            for (const char *what : {"Kex", "Setup"})
                for (const char *method : Methods) {
                    const std::string key = std::string(what) + "/" + method;
                    const auto own = means.find("Corvantel" + key), theirs = means.find("OpenSsh" + key);
                    if (theirs == means.end())
                        continue;
                    if (own == means.end())
                        std::printf("  %-5s %-30s   skipped  %7.1f\n", what, method, theirs->second);
                    else
                        std::printf("  %-5s %-30s %7.1f  %7.1f  = %.2f\n", what, method, own->second,
                                    theirs->second, own->second / theirs->second);
                }
        }
    } summary;
    return summary.means;
}

void Connect(benchmark::State &state, const char *method, bool own, bool kexOnly)
{
    if (!ServeMethod(method)) {
        state.SkipWithError("no usable sshd");
        return;
    }
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const Outcome o = own ? OwnConnection(kexOnly) : OpenSshConnection(method, kexOnly);
        if (own && !o.keyAsked) {
            // The server refused every method the engine offered.
            state.SkipWithError((std::string("skipped: this build does not offer ") + method).c_str());
            return;
        }
        if (!o.ok) {
            state.SkipWithError("connection failed");
            return;
        }
        state.SetIterationTime(double(o.ns) / 1e9);
        total += double(o.ns) / 1e6;
        ++runs;
    }
    if (runs)
        Means()[std::string(own ? "Corvantel" : "OpenSsh") + (kexOnly ? "Kex/" : "Setup/") + method] =
            total / double(runs);
}

const bool Registered = [] {
    for (const char *method : Methods)
        for (const bool kexOnly : {true, false})
            for (const bool own : {true, false}) {
                const std::string name =
                    std::string(own ? "Corvantel" : "OpenSsh") + (kexOnly ? "Kex/" : "Setup/") + method;
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &state) {
                    Connect(state, method, own, kexOnly);
                })->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
            }
    return true;
}();

} // namespace
