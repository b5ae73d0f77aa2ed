#include "ui/Jumplist.h"

#include "core/Profile.h"
#include "platform/ConfigDir.h"

#include <algorithm>

bool CompareConnectCount(const _conprofile *a, const _conprofile *b)
{
    return a->connectcount > b->connectcount;
}

void CollectMostConnected(_conprofile *siblings, std::vector<_conprofile *> &result, int slotCount)
{
    for (_conprofile *p = siblings; p; p = p->nextsibling) {
        CollectMostConnected(p->firstchild, result, 0);
        result.push_back(p);
    }
    if (slotCount == 0)
        return;
    std::stable_sort(result.begin(), result.end(), CompareConnectCount);
    while (!result.empty() && result.back()->connectcount == 0)
        result.pop_back();
    if (result.size() > size_t(slotCount))
        result.resize(size_t(slotCount));
}

QString DesktopEntryString(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        switch (c.unicode()) {
        case u'\\': out += QLatin1String("\\\\"); break;
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        case u' ':
            out += i == 0 ? QStringLiteral("\\s") : QStringLiteral(" ");
            break;
        default:
            // Other control characters have no escape: they are left out.
            if (c.unicode() >= 0x20)
                out += c;
        }
    }
    return out;
}

QString DesktopExecArgument(const QString &argument)
{
    // Inside double quotes, '"', '`', '$' and '\' take a backslash; a field
    // code's "%" is doubled. The whole is then a string value, whose own
    // escaping doubles the backslashes again.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    quoted += u'"';
    return DesktopEntryString(quoted);
}

QString DesktopExecProgram(const QString &programPath)
{
    QString program = DesktopExecArgument(programPath);
    // GLib looks for the program under its doubled "%" (it checks the path
    // before expanding field codes) and would refuse the whole file: such a
    // path is started through env, whose own path has no "%".
    if (programPath.contains(u'%'))
        program = QStringLiteral("/usr/bin/env ") + program;
    return program;
}

QByteArray JumpListDesktopFile(const std::vector<_conprofile *> &profiles, const QString &programPath,
                               const QString &windowClass)
{
    const QString program = DesktopExecProgram(programPath);
    QString actions;
    for (const _conprofile *p : profiles)
        actions += QString::number(p->id) + u';';
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Corvantel\n");
    text += QStringLiteral("Exec=") + program + u'\n';
    text += QStringLiteral("StartupWMClass=") + DesktopEntryString(windowClass) + u'\n';
    text += QStringLiteral("Actions=") + actions + u'\n';
    for (const _conprofile *p : profiles) {
        text += QStringLiteral("\n[Desktop Action %1]\n").arg(p->id);
        text += QStringLiteral("Name=") + DesktopEntryString(p->name) + u'\n';
        text += QStringLiteral("Exec=") + program + QStringLiteral(" profnum://%1\n").arg(p->id);
    }
    return text.toUtf8();
}

QString JumpListDesktopPath()
{
    const QString base = platform::AppDataDir();
    return base.isEmpty() ? QString()
                          : base + QStringLiteral("/applications/") + QLatin1String(AppUserModelId) +
                                QStringLiteral(".desktop");
}
