/*
 * Supplies the default host behaviour for session windows and keeps two program-wide settings: the
 * current host and the engine makers by kind. Both lookups have a fallback for when nothing was
 * installed.
 */
#include "session/forms/SessionHost.h"

#include "core/Socketholder.h"

#include <QApplication>
#include <QMdiArea>
#include <QPrintDialog>
#include <QPrinter>

#include <map>

SocketHolder *SessionWindowHost::GetSocketHolder()
{
    return ProgramSocketHolder();
}

void SessionWindowHost::Beep()
{
    QApplication::beep();
}

bool SessionWindowHost::PrintDialog(QPrinter &printer, QWidget *parent)
{
    QPrintDialog dialog(&printer, parent);
    return dialog.exec() == QDialog::Accepted;
}

void SessionWindowHost::NextWindow(TSessionWindow *, bool backward)
{
    if (QMdiArea *area = MdiArea()) {
        if (backward)
            area->activatePreviousSubWindow();
        else
            area->activateNextSubWindow();
    }
}

namespace {
SessionWindowHost *g_host = nullptr;

std::map<int, SessionEngineMaker> &Makers()
{
    // Created on the first call, so a maker can be registered even during another source file's
    // static initialisation.
    static std::map<int, SessionEngineMaker> makers;
    return makers;
}
} // namespace

SessionWindowHost &SessionHost()
{
    static SessionWindowHost standalone;
    return g_host ? *g_host : standalone;
}

void SetSessionWindowHost(SessionWindowHost *host)
{
    // Null brings the standalone host back.
    g_host = host;
}

void SetSessionEngineMaker(int kind, SessionEngineMaker maker)
{
    Makers()[kind] = std::move(maker);
}

const SessionEngineMaker &GetSessionEngineMaker(int kind)
{
    static const SessionEngineMaker none;
    const auto it = Makers().find(kind);
    // An unknown kind gives an empty function, which callers must test for, since calling it
    // throws std::bad_function_call.
    return it == Makers().end() ? none : it->second;
}
