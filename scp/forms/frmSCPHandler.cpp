/*
 * Connects the SCP transfer engine to the rest of the program. The constructor fills the main
 * window's hook table with lambdas that reach the engine through the global SCPHandlerForm, so a
 * transfer asked for elsewhere is checked, queued and started here; the destructor takes those
 * hooks back. In the other direction, the engine's virtual calls are passed on to the queue window
 * while one exists and are dropped otherwise. A transfer's local file is also opened from here, by
 * the desktop or by a given command line, which is first split into program and arguments.
 */
#include "scp/forms/frmSCPHandler.h"
#include "ui/DesktopOpen.h"

#include "scp/forms/frmSCP.h"
#include "scp/forms/frmSCPTransfer.h"

#include "core/Profile.h"
#include "core/Socketholder.h"
#include "session/forms/Interactorgui.h"
#include "ui/frmMain.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QUrl>

TSCPHandlerForm *SCPHandlerForm = nullptr;

namespace {

// "%NAME%" in an open-with command's arguments, as the desktop expands them.
QString ExpandEnvironment(const QString &text)
{
    // The name needs at least one character and can hold neither "%" nor "=", so "%%" is not taken
    // for a variable.
    static const QRegularExpression variable(QStringLiteral("%([^%=]+)%"));
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString out;
    qsizetype at = 0;
    for (auto it = variable.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += text.mid(at, match.capturedStart() - at);
        const QString name = match.captured(1);
        // A variable that is not set keeps its text, percent signs included: with HOME set to /u
        // and XYZ unset, "%HOME%/%XYZ%" becomes "/u/%XYZ%".
        out += environment.contains(name) ? environment.value(name) : match.captured(0);
        at = match.capturedEnd();
    }
    return out + text.mid(at);
}

// Error numbers as the desktop reports them: 2 is a file that is not there.
constexpr int FileNotFound = 2;
constexpr int GeneralFailure = 31;

void ShowOpenFailed(const QString &path, int error, const QString &why = QString())
{
    QWidget *parent = MainForm;
    if (error == FileNotFound)
        QMessageBox::warning(parent, QStringLiteral("File not found - Corvantel"),
                             QStringLiteral("The file '") + path + QStringLiteral("' could not be found"));
    else
        QMessageBox::warning(parent, QStringLiteral("Error opening file - Corvantel"),
                             QStringLiteral("Error %1 occurred while opening '").arg(error) + path +
                                 QStringLiteral("'.") + (why.isEmpty() ? QString() : QStringLiteral("\n\n") + why));
}

} // namespace

TSCPHandlerForm::TSCPHandlerForm(QWidget *owner) : QWidget(owner)
{
    setObjectName(QStringLiteral("SCPHandlerForm"));
    new QLabel(QStringLiteral("Non-visible form which sits and handles all SCP transfers."), this);
    // The socket holder is asked for at each call and not stored here. While there is none, the
    // caller gets null instead of an interactor and must be ready for that.
    NewInteractor = []() -> Interactor * {
        AppFormSocketHolder *holder = ProgramSocketHolder();
        return holder ? new InteractorGUI(nullptr, holder) : nullptr;
    };
    GetSocketHolder = []() -> SocketHolder * { return ProgramSocketHolder(); };
    if (!SCPHandlerForm)
        SCPHandlerForm = this;
    TMainForm::GetHooks().QueueSCPTransfer = [](TMainForm *main, _conprofile *profile, uint8_t direction,
                                                 const QString &destination, const QString &source) {
        if (!SCPHandlerForm)
            return;
        // Refused as a transfer by profile number is: an empty destination
        // would be the root folder.
        const auto refuse = [main](const QString &text, const QString &caption) {
            QMessageBox::warning(main, caption, text);
        };
        if (source.isEmpty()) {
            refuse(QStringLiteral("No path/filename specified for SCP transfer"),
                   QStringLiteral("No filename - Corvantel"));
            return;
        }
        if (destination.isEmpty()) {
            refuse(QStringLiteral("No destination specified for SCP transfer"),
                   QStringLiteral("No destination - Corvantel"));
            return;
        }
        // Direction 0 is a download; every other value is handled as an upload.
        const bool download = direction == 0;
        // An upload's size is read from its source, so that a folder is
        // walked rather than sent as a file.
        SCPHandlerForm->AddTransfer(download ? SCPRequest::Download(profile, source, destination)
                                             : SCPRequest::Upload(profile, source, destination));
        SCPHandlerForm->StartTransfers();
    };
    TMainForm::GetHooks().OpenSCPForm = [](TMainForm *main, _conprofile *copy) { OpenSCPForm(main, copy); };
    TMainForm::GetHooks().CloneSCPSession = [](TMainForm *, QWidget *window, bool asSCP) {
        if (auto *form = qobject_cast<TSCPForm *>(window))
            form->CloneSession(asSCP);
    };
    TMainForm::GetHooks().EndTransfers = [](TMainForm *) {
        if (SCPHandlerForm)
            SCPHandlerForm->CancelAll();
    };
    OnUploadFinished = [](const scptransfer *transfer) { TSCPForm::BroadcastUploadFinished(transfer); };
    TMainForm::GetHooks().ToggleSCPTransfers = [](TMainForm *) {
        if (!SCPHandlerForm)
            return;
        // Closing goes through Frame(), so that the MDI subwindow around the form closes with it
        // and no empty frame stays behind.
        if (SCPTransferForm && SCPTransferForm->isVisible())
            SCPTransferForm->Frame()->close();
        else
            TSCPTransferForm::Create(SCPHandlerForm);
    };
}

TSCPHandlerForm::~TSCPHandlerForm()
{
    // The hooks belong to the instance the global points to, so another instance leaves them alone
    // when it goes. The queue window is deleted in this body because its models and timer hold a
    // plain pointer to the engine, whose base part is still alive at this point.
    if (SCPHandlerForm == this) {
        SCPHandlerForm = nullptr;
        TMainForm::GetHooks().QueueSCPTransfer = nullptr;
        TMainForm::GetHooks().OpenSCPForm = nullptr;
        TMainForm::GetHooks().CloneSCPSession = nullptr;
        TMainForm::GetHooks().ToggleSCPTransfers = nullptr;
        TMainForm::GetHooks().EndTransfers = nullptr;
        // The window reads its rows from this engine.
        if (SCPTransferForm)
            delete SCPTransferForm->Frame();
    }
}

// A leading quote makes the program everything up to the next quote, or the whole rest if none
// follows; otherwise it ends at the first blank. An unquoted program path with blanks is therefore
// cut short. The result is false, with arguments left untouched, when no program name comes out,
// as for an empty command.
bool TSCPHandlerForm::SplitOpenWithCommand(const QString &command, const QString &path, QString &program,
                                           QStringList &arguments)
{
    QString rest;
    if (command.startsWith(QLatin1Char('"'))) {
        const qsizetype close = command.indexOf(QLatin1Char('"'), 1);
        program = close < 0 ? command.mid(1) : command.mid(1, close - 1);
        rest = close < 0 ? QString() : command.mid(close + 1);
    } else {
        const qsizetype blank = command.indexOf(QLatin1Char(' '));
        program = blank < 0 ? command : command.left(blank);
        rest = blank < 0 ? QString() : command.mid(blank);
    }
    if (program.isEmpty())
        return false;
    // Variables are expanded and the text is split before the path goes in, so blanks, quotes and
    // percent signs in a file name reach the program unchanged. The program part itself is not
    // expanded.
    arguments = QProcess::splitCommand(ExpandEnvironment(rest.trimmed()));
    bool placed = false;
    // The path replaces the first "%1" found and the search stops there: "--file=%1" with /tmp/a
    // b.txt becomes the single argument "--file=/tmp/a b.txt". A command without "%1" gets the
    // path as its last argument.
    for (QString &argument : arguments) {
        const qsizetype at = argument.indexOf(QLatin1String("%1"));
        if (at >= 0) {
            argument.replace(at, 2, path);
            placed = true;
            break;
        }
    }
    if (!placed)
        arguments << path;
    return true;
}

void TSCPHandlerForm::OpenLocalFile(scptransfer *transfer, const QString &openwith)
{
    if (!transfer)
        return;
    const QString path = transfer->localfile;
    // Checked before either way of opening, so that a file moved or deleted since its transfer is
    // reported by name and no program is started for it.
    if (!QFileInfo::exists(path)) {
        ShowOpenFailed(path, FileNotFound);
        return;
    }
    if (openwith.isEmpty()) {
        if (QString why; !OpenWithDesktop(QUrl::fromLocalFile(path), why))
            ShowOpenFailed(path, GeneralFailure, why);
        return;
    }
    QString program;
    QStringList arguments;
    if (!SplitOpenWithCommand(openwith, path, program, arguments) || !QProcess::startDetached(program, arguments))
        ShowOpenFailed(path, FileNotFound);
}

// The engine runs with or without a queue window. The calls below do nothing while there is none;
// a window made later catches up by asking the engine to fill it in FormShow.
bool TSCPHandlerForm::HasQueueWindow() const { return SCPTransferForm != nullptr; }

void TSCPHandlerForm::CreateQueueWindow() { TSCPTransferForm::Create(this); }

void TSCPHandlerForm::SetTransferCount(bool send, int count)
{
    if (SCPTransferForm)
        SCPTransferForm->SetTransferCount(send, count);
}

void TSCPHandlerForm::ShowLastTransfer(bool send)
{
    if (SCPTransferForm)
        SCPTransferForm->ShowLastTransfer(send);
}

void TSCPHandlerForm::EnableTidyUp(bool send, bool enabled)
{
    if (SCPTransferForm)
        SCPTransferForm->EnableTidyUp(send, enabled);
}

void TSCPHandlerForm::RefreshRow(bool send, int index)
{
    if (SCPTransferForm)
        SCPTransferForm->RefreshTransfer(send, index);
}

void TSCPHandlerForm::BroadcastUploadFinished(scptransfer *transfer)
{
    if (OnUploadFinished)
        OnUploadFinished(transfer);
}

