/*
 * Turns command-line arguments into encoded requests and opens the requests that this or another
 * instance sends. On the sending side, HandleCommandLineArgument parses an argument, encodes it as
 * a record and gives it to the own receiver or to the running instance. On the receiving side,
 * Receive and Deliver both go through Enqueue, which decodes and checks, and RunQueue, which opens
 * one request at a time once SetShown has been called. InstallCommandLineHandover hooks both sides
 * into start-up and the main window, which share one installed receiver.
 */
#include "ui/Handover.h"

#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "core/Program.h"
#include "session/forms/Interactorgui.h"
#include "ui/frmConnectHost.h"
#include "ui/frmMain.h"

#include <QAction>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace {

// The lowest number accepted as a profile id. Anything below it, such as the 0 sent for an
// unreadable number, is reported as invalid before the profiles are loaded.
constexpr uint32_t FirstProfileId = 0xFF000000u;

void Tell(const HandoverTarget &target, const QString &text, const QString &caption)
{
    // Without an interactor the message is dropped, so callers need not check for one.
    if (target.interactor)
        target.interactor->MessageBox(text, caption, MB::OK | MB::IconWarning);
}

// A transfer needs both paths: an empty destination would be the root
// folder. False (after telling the user) when one is missing.
bool TransferPathsGiven(const QString &source, const QString &destination, const HandoverTarget &target)
{
    if (source.isEmpty()) {
        Tell(target, QStringLiteral("No path/filename specified for SCP transfer"),
             QStringLiteral("No filename - Corvantel"));
        return false;
    }
    if (destination.isEmpty()) {
        Tell(target, QStringLiteral("No destination specified for SCP transfer"),
             QStringLiteral("No destination - Corvantel"));
        return false;
    }
    return true;
}

// A profile's texts are null only where a profile has none; an empty text
// from a request is a given, empty one.
QString Given(const QString &text) { return text.isNull() ? QString(QLatin1String("")) : text; }

// Range check for a decoded record, whose bytes may come from another process. For utf8 and
// noSocks, 0 clears the profile flag, 1 sets it and 2 leaves it as the default profile has it;
// terminalType 3 likewise keeps the default. Kinds that name a stored profile are refused here,
// because they travel as WM_PROFNUM_HANDOVER.
bool ValidProfileRecord(const ProfileHandoverRecord &r)
{
    const bool kind = r.kind == RequestKind::Telnet || r.kind == RequestKind::SSH || r.kind == RequestKind::SCP ||
                      r.kind == RequestKind::SCPTransfer;
    return kind && r.utf8 >= 0 && r.utf8 <= 2 && r.noSocks >= 0 && r.noSocks <= 2 && r.terminalType >= 0 &&
           r.terminalType <= 3 && r.direction <= 1;
}

// Turns null by itself when the receiver is deleted along with the application object, its parent.
QPointer<HandoverReceiver> installedReceiver;

HandoverReceiver *EnsureReceiver()
{
    if (!installedReceiver) {
        // The target is asked for through a function, not stored, so a receiver made before the
        // main window exists still finds it later.
        installedReceiver = new HandoverReceiver(
            [] { return MainForm ? MainFormTarget(MainForm) : HandoverTarget(); }, QCoreApplication::instance());
    }
    return installedReceiver;
}

// The receiver learns of the first showing from the main window, which
// exists once the event loop first runs.
void FollowMainWindow()
{
    HandoverReceiver *receiver = installedReceiver;
    if (!receiver)
        return;
    if (!MainForm) {
        // No main window yet: look again in 50 ms. With the receiver as context, the call is
        // dropped if the receiver is destroyed meanwhile.
        QTimer::singleShot(50, receiver, &FollowMainWindow);
        return;
    }
    // Once the window is gone nothing could open a request, so other instances must no longer get
    // one accepted here.
    QObject::connect(MainForm, &QObject::destroyed, receiver, [receiver] { receiver->StopListening(); });
    MainForm->WhenShown([receiver = QPointer<HandoverReceiver>(receiver)] {
        if (!receiver)
            return;
        // True for an instance that started while another was running: its start-up hook left the
        // listener closed.
        if (!receiver->IsListening())
            receiver->Listen();
        receiver->SetShown();
    });
}

} // namespace

// ---------------------------------------------------------------- receiver

HandoverReceiver::HandoverReceiver(TargetProvider target, QObject *parent)
    : QObject(parent), target(std::move(target)),
      listener([this](uint32_t message, const QByteArray &record) { return Receive(message, record); })
{
}

bool HandoverReceiver::Listen(const QString &folder) { return listener.Listen(folder); }

void HandoverReceiver::SetShown()
{
    shown = true;
    RunQueue();
}

// Decodes and checks before queueing, so RunQueue meets only complete requests of the two known
// messages. When it returns false, the queue is unchanged.
bool HandoverReceiver::Enqueue(uint32_t message, const QByteArray &record)
{
    Request request;
    request.message = message;
    if (message == WM_PROFILE_HANDOVER) {
        if (!DecodeProfileHandover(record, request.profile) || !ValidProfileRecord(request.profile))
            return false;
    } else if (message == WM_PROFNUM_HANDOVER) {
        if (!DecodeProfnumHandover(record, request.profnum) || request.profnum.direction > 1)
            return false;
    } else {
        return false;
    }
    queue.push_back(std::move(request));
    return true;
}

uint32_t HandoverReceiver::Receive(uint32_t message, const QByteArray &record)
{
    if (!Enqueue(message, record))
        return platform::HandoverRefused;
    // Opening a request may wait for the user, and running it here would keep the sender waiting
    // too. Before the first showing no timer is needed, since SetShown runs whatever has gathered.
    if (shown)
        QTimer::singleShot(0, this, &HandoverReceiver::RunQueue);
    return platform::HandoverAccepted;
}

// True means that the request was queued, not that it was opened: before the first showing, or
// while another request runs, it stays in the queue.
bool HandoverReceiver::Deliver(uint32_t message, const QByteArray &record)
{
    if (!Enqueue(message, record))
        return false;
    RunQueue();
    return true;
}

// Drains the queue in order of arrival. A nested call, made while a request waits in its own event
// loop, returns at once because running is set; what it would have opened is picked up by the
// outer loop, which looks at the queue again after each request.
void HandoverReceiver::RunQueue()
{
    if (!shown || running)
        return;
    running = true;
    // The receiver can be destroyed while a request is being opened. After that no member may be
    // touched, not even running, so the loop leaves through this pointer's check.
    QPointer<HandoverReceiver> self(this);
    while (!queue.empty()) {
        // Taken out of the queue before anything can wait for the user.
        Request request = std::move(queue.front());
        queue.pop_front();
        // Fetched anew for each request, because the window may have closed while the previous one
        // was open.
        const HandoverTarget t = target ? target() : HandoverTarget();
        if (!t.ConnectProfile || !t.interactor)
            continue; // the main window is gone: nothing can open it
        if (request.message == WM_PROFILE_HANDOVER)
            OpenProfileHandover(request.profile, t);
        else
            OpenProfnumHandover(request.profnum, t);
        if (!self)
            return;
    }
    running = false;
}

// Builds a temporary profile: a copy of the root profile with the request's values laid over it.
// The copy is freed on return, so ConnectProfile must not keep the pointer.
void HandoverReceiver::OpenProfileHandover(const ProfileHandoverRecord &record, const HandoverTarget &target)
{
    // Checked first, so that nobody is asked for the profiles password for a transfer that cannot
    // start.
    if (record.kind == RequestKind::SCPTransfer && !TransferPathsGiven(record.source, record.destination, target))
        return;
    _conprofile *tree = LoadProfiles(target.interactor);
    if (!tree)
        return;
    // Whatever the request does not give comes from "Default".
    _conprofile *copy = CopyProfile(GetRootProfile(tree));
    // The copy has to stand on its own from here on, as the tree it was made from is gone.
    FreeProfiles(tree);
    if (!copy)
        return;
    copy->host = Given(record.host);
    copy->username = Given(record.userName);
    copy->password = Given(record.password);
    copy->port = record.port;
    copy->protocol = record.kind;
    copy->showhost = 1;
    copy->connectaction = 0;
    if (record.utf8 == 0)
        copy->flags &= ~uint32_t(ProfileFlag::UTF8);
    else if (record.utf8 == 1)
        copy->flags |= ProfileFlag::UTF8;
    if (record.noSocks == 0)
        copy->flags &= ~uint32_t(ProfileFlag::NoSocks);
    else if (record.noSocks == 1)
        copy->flags |= ProfileFlag::NoSocks;
    if (record.terminalType != 3)
        copy->terminaltype = record.terminalType;
    // The null tree goes with a profile that belongs to none, and the true keeps this temporary
    // profile out of the jump list update.
    if (target.ConnectProfile)
        target.ConnectProfile(copy, nullptr, true, record.direction, record.destination, record.source, false,
                              false);
    FreeProfiles(copy);
}

// Looks the id up in a freshly loaded tree and then connects or queues a transfer. The tree owns
// the profile and is freed at the end, so both callbacks must have finished with it, or copied it,
// when they return.
void HandoverReceiver::OpenProfnumHandover(const ProfnumHandoverRecord &record, const HandoverTarget &target)
{
    const QString caption = QStringLiteral("Profile not found - Corvantel");
    if (record.id < FirstProfileId) {
        Tell(target, QStringLiteral("Profile number invalid."), caption);
        return;
    }
    _conprofile *tree = LoadProfiles(target.interactor);
    if (!tree)
        return;
    _conprofile *profile = FindProfileById(record.id, GetRootProfile(tree));
    if (!profile) {
        Tell(target,
             QStringLiteral("Could not find profile number %1.  Possible cause: the profile has been deleted since "
                            "the shortcut was created.")
                 .arg(record.id),
             caption);
    } else if (!record.transfer) {
        if (target.ConnectProfile)
            target.ConnectProfile(profile, tree, false, 0, QString(), QString(), record.asSCP != 0, false);
    } else if (TransferPathsGiven(record.source, record.destination, target) && target.QueueSCPTransfer) {
        target.QueueSCPTransfer(profile, record.direction, record.destination, record.source);
    }
    FreeProfiles(tree);
}

// ---------------------------------------------------------------- sender

QString MaskedArgument(const QString &argument)
{
    // PasswordSpan gives its position and length in bytes, so the replacement is made in UTF-8 and
    // not in the QString: one "ü" before the password counts as two bytes but one character. The
    // mask is four asterisks whatever the password's length.
    QByteArray bytes = argument.toUtf8();
    const auto [at, length] = PasswordSpan(bytes.constData(), size_t(bytes.size()));
    if (length == 0)
        return argument;
    bytes.replace(qsizetype(at), qsizetype(length), "****");
    return QString::fromUtf8(bytes);
}

void HideCommandLinePasswords() { platform::HideInOwnArguments(&PasswordSpan); }

// The two switches act on this instance's own window and are not sent anywhere. Any other argument
// becomes one of two records: a stored profile, by name or number, goes out as
// WM_PROFNUM_HANDOVER, everything else as WM_PROFILE_HANDOVER.
void HandleCommandLineArgument(const CommandLineContext &context, const QString &argument)
{
    const HandoverTarget &target = context.target;
    if (argument == QLatin1String("/showprofiles")) {
        if (target.ShowProfilesWindow)
            target.ShowProfilesWindow();
        return;
    }
    if (argument == QLatin1String("/showquickconnect")) {
        if (target.ShowQuickConnect)
            target.ShowQuickConnect();
        return;
    }

    const CommandLineRequest request = ParseCommandLineArgument(argument);
    if (request.error != CommandLineError::None) {
        Tell(target, CommandLineErrorText(request.error), QStringLiteral("Command line - Corvantel"));
        return;
    }

    uint32_t message = 0;
    QByteArray record;
    if (request.kind == RequestKind::ProfileName) {
        _conprofile *tree = LoadProfiles(target.interactor);
        if (!tree)
            return;
        const _conprofile *profile = FindProfileByName(request.host, GetRootProfile(tree));
        // The id is copied out because freeing the tree takes the profile with it. The record
        // carries only the number, so a name has to be resolved on this side.
        const uint32_t id = profile ? profile->id : 0;
        FreeProfiles(tree);
        if (!profile)
            return;
        message = WM_PROFNUM_HANDOVER;
        record = EncodeProfnumHandover(ProfnumRecordFor(request, id));
    } else if (request.kind == RequestKind::ProfileNumber || request.kind == RequestKind::SCPTransferNumber) {
        // An unreadable number goes out as 0, which the receiver calls
        // invalid.
        uint32_t id = 0;
        if (!ReadProfileNumber(request.host, id))
            id = 0;
        message = WM_PROFNUM_HANDOVER;
        record = EncodeProfnumHandover(ProfnumRecordFor(request, id));
    } else {
        message = WM_PROFILE_HANDOVER;
        record = EncodeProfileHandover(ProfileRecordFor(request));
    }

    if (context.toSelf) {
        if (context.receiver)
            context.receiver->Deliver(message, record);
    } else {
        // A Send given in the context takes the place of the platform's own call. Only the two
        // failures are told to the user, with the password masked.
        const platform::HandoverSendResult result =
            context.Send ? context.Send(message, record) : platform::SendHandover(message, record);
        if (result == platform::HandoverSendResult::NoAnswer)
            Tell(target,
                 QStringLiteral("Another Corvantel is running, but it did not answer.  This was not opened:\n\n") +
                     MaskedArgument(argument),
                 QStringLiteral("Command line - Corvantel"));
        else if (result == platform::HandoverSendResult::Refused)
            Tell(target, QStringLiteral("The running Corvantel did not accept this:\n\n") + MaskedArgument(argument),
                 QStringLiteral("Command line - Corvantel"));
    }
    // The encoded record can contain the request's password, so its bytes are overwritten before
    // the buffer is released.
    record.fill('\0');
}

// ---------------------------------------------------------------- main window

HandoverTarget MainFormTarget(TMainForm *form)
{
    HandoverTarget target;
    if (!form)
        return target;
    // The callbacks hold this guarded pointer, so one called after the window is gone does
    // nothing, and ConnectProfile then returns false.
    QPointer<TMainForm> window(form);
    target.interactor = form->GetMainInteractor();
    target.ConnectProfile = [window](_conprofile *profile, _conprofile *tree, bool noJumpListUpdate,
                                     uint8_t direction, const QString &destination, const QString &source, bool asSCP,
                                     bool allChildren) {
        return window && window->ConnectProfile(profile, tree, noJumpListUpdate, direction, destination, source,
                                                asSCP, allChildren);
    };
    // Without the hook the callback stays empty, which OpenProfnumHandover tests for. The hook is
    // looked up again at the call, since it may have been replaced by then.
    if (TMainForm::GetHooks().QueueSCPTransfer) {
        target.QueueSCPTransfer = [window](_conprofile *profile, uint8_t direction, const QString &destination,
                                           const QString &source) {
            if (window && TMainForm::GetHooks().QueueSCPTransfer)
                TMainForm::GetHooks().QueueSCPTransfer(window, profile, direction, destination, source);
        };
    }
    target.ShowProfilesWindow = [window] {
        if (window)
            window->ShowProfilesWindow();
    };
    target.ShowQuickConnect = [window] {
        if (window)
            ShowQuickConnect(window);
    };
    return target;
}

HandoverReceiver *InstalledHandoverReceiver() { return installedReceiver; }

void InstallCommandLineHandover()
{
    // Runs at once, while the two hooks below are only stored and run later.
    HideCommandLinePasswords();
    StartupHooks::StartHandoverListener = [] {
        HandoverReceiver *receiver = EnsureReceiver();
        // A second start may only be passing its arguments on and ending;
        // it takes requests once it stays, that is when its window shows.
        if (!AnotherInstanceRunning)
            receiver->Listen();
        // Needed in every instance, listening or not: FollowMainWindow also reports the first
        // showing, without which no queued request runs.
        QTimer::singleShot(0, receiver, &FollowMainWindow);
    };
    TMainForm::GetHooks().HandleCommandLineArgument = [](TMainForm *form, const QString &argument) {
        HandoverReceiver *receiver = EnsureReceiver();
        // The first showing reads the own arguments after whatever other
        // instances sent while this one was starting.
        if (form && form->HasBeenShown())
            receiver->SetShown();
        CommandLineContext context;
        context.target = MainFormTarget(form);
        context.toSelf = !AnotherInstanceRunning || TestGlobalFlag(GlobalFlag::EmulateSDI);
        context.receiver = receiver;
        HandleCommandLineArgument(context, argument);
    };
}
