// The report program: started by the crash-report library with the report on
// its standard input, it shows the crash dialog and posts the report when the
// user asks for it.
//
//   trapwell-report [--application <name>] [--server <host>[:<port>]]
#include "crashreport/forms/CrashDialog.h"

#include <QApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    // Read the whole report first: the crashed process may be gone by the
    // time the dialog is up.
    QFile input;
    QByteArray report;
    if (input.open(stdin, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        report = input.readAll();

    QApplication app(argc, argv);
    QString application = QStringLiteral("Corvantel");
    ReportServer server;
    const QStringList arguments = QCoreApplication::arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--application")) {
            application = arguments[i + 1];
        } else if (arguments[i] == QLatin1String("--server")) {
            const QString value = arguments[i + 1];
            const int colon = value.lastIndexOf(QLatin1Char(':'));
            server.host = colon > 0 ? value.left(colon) : value;
            if (colon > 0)
                server.port = static_cast<quint16>(value.mid(colon + 1).toUShort());
        } else {
            std::fprintf(stderr, "usage: trapwell-report [--application <name>] [--server <host>[:<port>]]\n");
            return 2;
        }
    }
    if (report.isEmpty())
        return 1;
    CrashDialog dialog(application, report, server);
    dialog.exec();
    return 0;
}
