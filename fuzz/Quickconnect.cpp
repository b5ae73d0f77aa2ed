// The quick-connect history as the settings store holds it, into the quick
// connect dialog: read when it is made, each entry picked from the host list
// in turn, then a connection (or a close), which writes the history back;
// what the store then holds must read back as the history the dialog had.
// Runs on the offscreen platform.
//
// The first byte: bit 0 takes the rest as the whole settings file (parsed
// as the program parses it at start, the options read from it too);
// otherwise the rest are history entries, the i-th stored as the i-th
// values, each
//   a presence byte (bit 0 host, 1 port, 2 serial port, 3 protocol,
//   4 terminal, 5 UTF-8, 6 no SOCKS; bit 7: each present value stored with
//   the type it must not have), host length and bytes, serial port length
//   and bytes, then port, protocol, terminal, UTF-8 and no SOCKS, four bytes
//   each (little-endian),
// with bit 1 a SOCKS proxy configured and bit 2 the dialog's stored place
// (the next eight bytes, top and left). In both forms bit 3 connects, bit 4
// with "&SCP", and bits 5-6 pick the host connected to: the one the dialog
// chose, the last of the list, a new one, or the first in upper case.
#include "FuzzSupport.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "platform/Registry.h"
#include "ui/frmConnectHost.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

QApplication *app = nullptr;
QString storeFile;
// The dialog of the input, and its history as it was when the connection
// was handed over (the dialog drops it when it closes).
TConnectHostDlg *dialog = nullptr;
std::vector<QuickConnectMruEntry> handedOver;

const QString &Product()
{
    static const QString key = QString::fromLatin1(platform::ProductKey);
    return key;
}

QString Name(const char *format, int i)
{
    return QString::fromLatin1(format) + QStringLiteral("%1").arg(i, 8, 10, QLatin1Char('0'));
}

class Input {
public:
    Input(const uint8_t *data, size_t size) : data(data), size(size) {}
    bool AtEnd() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    uint32_t DWord()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(Byte()) << (8 * i);
        return v;
    }
    QString Text()
    {
        const size_t n = std::min<size_t>(Byte(), size - std::min(at, size));
        const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + at), qsizetype(n));
        at += n;
        return text;
    }

private:
    const uint8_t *data;
    size_t size;
    size_t at = 0;
};

// Replaces what the store holds with the entries (and the dialog's place).
void StoreEntries(Input &in, bool place)
{
    platform::Registry &store = platform::Registry::CurrentUser();
    store.Apply([&] {
        store.DeleteKey(Product());
        store.CreateKey(Product());
        if (place) {
            store.WriteDWord(Product(), QStringLiteral("QuickConnectTop"), in.DWord());
            store.WriteDWord(Product(), QStringLiteral("QuickConnectLeft"), in.DWord());
        }
        for (int i = 0; !in.AtEnd(); ++i) {
            const uint8_t present = in.Byte();
            const bool wrong = present & 0x80;
            const QString host = in.Text(), serial = in.Text();
            auto text = [&](const char *name, const QString &value) {
                if (wrong)
                    store.WriteDWord(Product(), Name(name, i), uint32_t(value.size()));
                else
                    store.WriteString(Product(), Name(name, i), value);
            };
            auto number = [&](const char *name, uint32_t value) {
                if (wrong)
                    store.WriteString(Product(), Name(name, i), QString::number(value));
                else
                    store.WriteDWord(Product(), Name(name, i), value);
            };
            if (present & 0x01)
                text("MRUHost", host);
            if (present & 0x04)
                text("MRUSerPort", serial);
            static const char *const numbers[] = {"MRUPort", "MRUProtocol", "MRUTerminal", "MRUUTF8", "MRUNoSocks"};
            static const uint8_t bits[] = {0x02, 0x08, 0x10, 0x20, 0x40};
            for (int k = 0; k < 5; ++k) {
                const uint32_t value = in.DWord();
                if (present & bits[k])
                    number(numbers[k], value);
            }
        }
    });
}

// The settings file itself, written beside the store and moved over it.
bool StoreFile(const uint8_t *data, size_t size)
{
    QFile file(storeFile + QStringLiteral(".fuzz"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        return false;
    file.close();
    return std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(storeFile).constData()) ==
           0;
}

bool Same(const QuickConnectMruEntry &a, const QuickConnectMruEntry &b)
{
    return a.host == b.host && a.port == b.port && a.serialPort == b.serialPort &&
           a.serialPort.isNull() == b.serialPort.isNull() && a.protocol == b.protocol && a.terminal == b.terminal &&
           a.utf8 == b.utf8 && a.noSocks == b.noSocks;
}

} // namespace

// Font matching keeps a pattern fontconfig never frees (third-party code).
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    cvfuzz::PrivateSettings();
    // The profiles file the dialog loads its defaults from is looked for
    // here, and never found.
    setenv("HOME", cvfuzz::TempFolder().toLocal8Bit().constData(), 1);
    setenv("XDG_DATA_HOME", (cvfuzz::TempFolder() + "/data").toLocal8Bit().constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = new QApplication(*argc, *argv);
    cvfuzz::KeepPooledThreadsStill();
    storeFile = platform::Registry::CurrentUser().FilePath();
    if (!QDir().mkpath(QFileInfo(storeFile).path()))
        std::abort();
    // The connection itself is not made: the profile it would get is
    // checked instead.
    TConnectHostDlg::Connector() = [](_conprofile *profile) {
        if (!profile || profile->host.isEmpty() || profile->port < 1 || profile->port > 65535)
            std::abort();
        handedOver = dialog->History();
    };
    // The first dialog loads the fonts for good; not counted against the
    // first input.
    {
        auto *first = new TConnectHostDlg;
        first->FormShow();
        first->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    platform::Registry &store = platform::Registry::CurrentUser();
    Options &options = Options::Get();
    if (mode & 1) {
        if (!StoreFile(data + 1, size - 1))
            return 0;
        options.Load();
    } else {
        Input in(data + 1, size - 1);
        StoreEntries(in, mode & 4);
        options.ProxyOption = (mode & 2) ? ProxyOptions::Socks5 : ProxyOptions::None;
    }
    const std::vector<QuickConnectMruEntry> stored = LoadQuickConnectHistory(store);
    if (stored.size() > size_t(QuickConnectHistorySize))
        std::abort();

    dialog = new TConnectHostDlg;
    if (dialog->History().size() != stored.size())
        std::abort();
    // What its first showing does, without a window of the platform's for
    // each input: the toolkit keeps a little of every one it makes.
    dialog->FormShow();
    for (size_t i = 0; i < stored.size(); ++i) {
        dialog->HostNameCombo->setCurrentIndex(int(i));
        dialog->HostNameComboClick(int(i));
    }

    QString host;
    switch ((mode >> 5) & 3) {
    case 0:
        if (!stored.empty())
            dialog->HostNameComboClick(0);
        host = stored.empty() ? QString() : stored.front().host;
        break;
    case 1: host = stored.empty() ? QString() : stored.back().host; break;
    case 2: host = QStringLiteral("new.example.org"); break;
    default: host = stored.empty() ? QString() : stored.front().host.toUpper(); break;
    }
    dialog->HostNameCombo->setEditText(host);
    const QString port = dialog->PortEdit->text();
    bool number = false;
    const uint32_t portValue = port.toUInt(&number);
    // A host or port the dialog refuses brings up a box that waits for the
    // user: such inputs only cancel.
    const bool connectable = !host.isEmpty() && (port.isEmpty() || (number && portValue >= 1 && portValue <= 65535));
    if ((mode & 8) && connectable) {
        dialog->ConnectBtnClick(mode & 0x10);
        const std::vector<QuickConnectMruEntry> kept = std::exchange(handedOver, {});
        if (kept.empty() || kept.size() > size_t(QuickConnectHistorySize) ||
            kept.front().host.compare(host, Qt::CaseInsensitive) != 0)
            std::abort();
        // What was written reads back as it was held.
        const std::vector<QuickConnectMruEntry> reread = LoadQuickConnectHistory(store);
        if (reread.size() < kept.size())
            std::abort();
        for (size_t i = 0; i < kept.size(); ++i)
            if (!Same(kept[i], reread[i]))
                std::abort();
    } else {
        dialog->close();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    dialog = nullptr;
    // A settings file that is none was moved aside before the first write:
    // the copies go, or they would pile up over the run.
    for (const QString &copy : store.SetAsideDamaged())
        QFile::remove(copy);
    return 0;
}
