/*
 * Shows the application-wide options in a tabbed dialog and writes them back on OK. Each showing
 * copies the Options object and GlobalFlags into a Values and from there into the controls, so
 * edits left by Cancel are gone at the next showing. Restore defaults takes the same path with
 * default values and changes only the controls. OK runs through done() into Apply, which checks
 * the numeric fields before it writes anything, then saves and updates the main window. FlagBoxes
 * ties check boxes to flag bits in both directions, and the focus of the log name field opens and
 * closes a tip.
 */
#include "ui/frmOptions.h"

#include "core/Options.h"
#include "ui/frmMain.h"
#include "ui/frmOptionsLogPathtip.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

TGlobalOptionsFrm *GlobalOptionsFrm = nullptr;

// What the controls show: the options and the flag word.
struct TGlobalOptionsFrm::Values {
    uint32_t flags;
    int32_t scrollback;
    int32_t proxyOption;
    QString socksProxy, socksUsername, socksPassword, logPath, bgImage;
    int32_t socksPort;

    // The braces fill the members by position, in the order declared above. Five neighbouring
    // members are QStrings, so swapping two of them still compiles and puts, say, the password
    // into the log path.
    static Values From(const Options &o, uint32_t flags)
    {
        return Values{flags,          o.ScrollbackAmount, o.ProxyOption, o.SocksProxy, o.SocksUsername,
                      o.SocksPassword, o.LogPath,          o.BGImage,     o.SocksPort};
    }
};

namespace {

// One check box and its flag bit. inverted marks a bit that switches something off while the box
// is captioned for having it on: with NoUpdateCheck set FillControls gets true != true, so the box
// is unticked, and Apply turns that into false != true and sets the bit again.
struct FlagBox {
    QCheckBox *TGlobalOptionsFrm::*box;
    uint32_t bit;
    bool inverted;
};
// Read by FillControls and by Apply. Apply builds the flag word from zero out of these rows, so a
// bit without a row here is cleared by OK.
const FlagBox FlagBoxes[] = {
    {&TGlobalOptionsFrm::DisableAutoUpdateCheck, GlobalFlag::NoUpdateCheck, true},
    {&TGlobalOptionsFrm::DisableSplashScreenCheck, GlobalFlag::NoSplash, true},
    {&TGlobalOptionsFrm::EmulateSDICheck, GlobalFlag::EmulateSDI, false},
    {&TGlobalOptionsFrm::OpenProfilesCheck, GlobalFlag::ShowProfilesAtStart, false},
    {&TGlobalOptionsFrm::ConfirmQuitCheck, GlobalFlag::ConfirmQuit, false},
    {&TGlobalOptionsFrm::AddClockToWSBarCheck, GlobalFlag::ClockOnSwitchBar, false},
    {&TGlobalOptionsFrm::MinToSystrayCheck, GlobalFlag::MinimiseToTray, false},
    {&TGlobalOptionsFrm::DisableMMBPasteCheck, GlobalFlag::NoMiddleButtonPaste, true},
    {&TGlobalOptionsFrm::AddCRLFCheck, GlobalFlag::AddCrLf, false},
    {&TGlobalOptionsFrm::CopyOnReleaseCheck, GlobalFlag::CopyOnRelease, false},
    {&TGlobalOptionsFrm::DetectLinebreakCheck, GlobalFlag::NoLineBreakDetection, true},
    {&TGlobalOptionsFrm::MoveScrollbarCheck, GlobalFlag::JumpToBottom, false},
    {&TGlobalOptionsFrm::FileOverwriteCheck, GlobalFlag::AlwaysOverwrite, false},
    {&TGlobalOptionsFrm::DisableCCMessageCheck, GlobalFlag::NoConnectionClosedMessage, true},
    {&TGlobalOptionsFrm::AutoCloseSessionCheck, GlobalFlag::KeepSessionsOpen, true},
    {&TGlobalOptionsFrm::LogNoCRsCheck, GlobalFlag::NoCRInLogs, false},
};

constexpr int DefaultSocksPort = 1080;

// The folder part of a log template: up to the last "/" before the first
// code other than "%p"; -1 when there is none.
qsizetype FolderEnd(const QString &t)
{
    // Without a code other than "%p" the whole text counts. "%p/logs/%y.log" stops at the "%" in
    // position 8, and the last "/" before it is at 7.
    qsizetype firstCode = t.size();
    for (qsizetype i = t.indexOf(u'%'); i >= 0; i = t.indexOf(u'%', i + 1)) {
        if (t.mid(i, 2).compare(QStringLiteral("%p"), Qt::CaseInsensitive) != 0) {
            firstCode = i;
            break;
        }
        ++i;
    }
    // A name that begins with another code, such as "%y.log", leaves nothing to search and gives
    // -1.
    return t.left(firstCode).lastIndexOf(u'/');
}

} // namespace

// Builds the pages in the order Apply relies on when it jumps to one by index: 0 Application, 1
// Sessions, 2 Logging, 3 Proxy. Signals are connected once the controls exist, because handlers
// reach across several of them.
TGlobalOptionsFrm::TGlobalOptionsFrm(TMainForm *owner) : QDialog(owner), main(owner)
{
    setWindowTitle(QStringLiteral("Options - Corvantel"));
    Pages = new QTabWidget(this);
    auto check = [this](const char *caption, const char *name) {
        auto *c = new QCheckBox(QString::fromUtf8(caption), this);
        c->setObjectName(QString::fromLatin1(name));
        return c;
    };
    auto edit = [this](const char *name) {
        auto *e = new QLineEdit(this);
        e->setObjectName(QString::fromLatin1(name));
        return e;
    };

    // Application.
    auto *app = new QWidget;
    DisableAutoUpdateCheck = check("Check for Corvantel &updates", "DisableAutoUpdateCheck");
    DisableSplashScreenCheck = check("Splas&h screen", "DisableSplashScreenCheck");
    EmulateSDICheck = check("&Emulate SDI", "EmulateSDICheck");
    OpenProfilesCheck = check("Show Connection &Profiles on start up", "OpenProfilesCheck");
    ConfirmQuitCheck = check("Confirm &quit if sessions open", "ConfirmQuitCheck");
    AddClockToWSBarCheck = check("&Clock on window-switching bar", "AddClockToWSBarCheck");
    MinToSystrayCheck = check("Minimise to s&ystem tray", "MinToSystrayCheck");
    BackgroundImageEdit = edit("BackgroundImageEdit");
    BackgroundImageBrowseBtn = new QPushButton(QStringLiteral("..."), this);
    {
        auto *l = new QVBoxLayout(app);
        for (QCheckBox *c : {DisableAutoUpdateCheck, DisableSplashScreenCheck, EmulateSDICheck, OpenProfilesCheck,
                             ConfirmQuitCheck, AddClockToWSBarCheck, MinToSystrayCheck})
            l->addWidget(c);
        auto *bg = new QHBoxLayout;
        bg->addWidget(new QLabel(QStringLiteral("Background image"), this));
        bg->addWidget(BackgroundImageEdit);
        bg->addWidget(BackgroundImageBrowseBtn);
        l->addLayout(bg);
        l->addStretch();
    }
    Pages->addTab(app, QStringLiteral("&Application"));

    // Sessions.
    auto *sessions = new QWidget;
    DisableMMBPasteCheck = check("&Middle mouse button to paste", "DisableMMBPasteCheck");
    AddCRLFCheck = check("A&dd CR/LF to copied text", "AddCRLFCheck");
    CopyOnReleaseCheck = check("&Copy selection automatically", "CopyOnReleaseCheck");
    DetectLinebreakCheck = check("Detect line breaks automatically", "DetectLinebreakCheck");
    MoveScrollbarCheck = check("&Jump to bottom on key press", "MoveScrollbarCheck");
    FileOverwriteCheck = check("Always &overwrite files", "FileOverwriteCheck");
    DisableCCMessageCheck = check("'Co&nnection closed' messages", "DisableCCMessageCheck");
    AutoCloseSessionCheck = check("Close sess&ions automatically", "AutoCloseSessionCheck");
    ScrollBackAmountEdit = edit("ScrollBackAmountEdit");
    ScrollBackAmountEdit->setMaxLength(7);
    MemUseLabel = new QLabel(this);
    MemUseLabel->setObjectName(QStringLiteral("MemUseLabel"));
    {
        auto *l = new QVBoxLayout(sessions);
        for (QCheckBox *c : {DisableMMBPasteCheck, AddCRLFCheck, CopyOnReleaseCheck, DetectLinebreakCheck,
                             MoveScrollbarCheck, FileOverwriteCheck, DisableCCMessageCheck, AutoCloseSessionCheck})
            l->addWidget(c);
        auto *sb = new QHBoxLayout;
        auto *label = new QLabel(QStringLiteral("lines of scroll&back"), this);
        label->setBuddy(ScrollBackAmountEdit);
        sb->addWidget(ScrollBackAmountEdit);
        sb->addWidget(label);
        l->addLayout(sb);
        l->addWidget(MemUseLabel);
        l->addStretch();
    }
    Pages->addTab(sessions, QStringLiteral("&Sessions"));

    // Logging.
    auto *logging = new QWidget;
    LogNoCRsCheck = check("Do not add &carriage returns", "LogNoCRsCheck");
    LogFilenameEdit = edit("LogFilenameEdit");
    LogDirBrowseBtn = new QPushButton(QStringLiteral("..."), this);
    LogExampleEdit = edit("LogExampleEdit");
    LogExampleEdit->setReadOnly(true);
    {
        auto *l = new QVBoxLayout(logging);
        auto *name = new QHBoxLayout;
        auto *label = new QLabel(QStringLiteral("Log &filename"), this);
        label->setBuddy(LogFilenameEdit);
        name->addWidget(label);
        name->addWidget(LogFilenameEdit);
        name->addWidget(LogDirBrowseBtn);
        l->addLayout(name);
        l->addWidget(LogExampleEdit);
        l->addWidget(LogNoCRsCheck);
        l->addStretch();
    }
    Pages->addTab(logging, QStringLiteral("&Logging"));

    // Proxy.
    auto *proxy = new QWidget;
    ProxyTypeCombo = new QComboBox(this);
    ProxyTypeCombo->setObjectName(QStringLiteral("ProxyTypeCombo"));
    // The index of an item is the value stored in ProxyOption: 0 none, 1 SOCKS 4, 2 SOCKS 5. A new
    // entry in the middle would change the meaning of saved settings.
    ProxyTypeCombo->addItems({QStringLiteral("None"), QStringLiteral("SOCKS 4"), QStringLiteral("SOCKS 5")});
    SOCKSHostEdit = edit("SOCKSHostEdit");
    SOCKSPortEdit = edit("SOCKSPortEdit");
    SOCKSUsernameEdit = edit("SOCKSUsernameEdit");
    SOCKSUsernameEdit->setMaxLength(255);
    SOCKSPasswordEdit = edit("SOCKSPasswordEdit");
    SOCKSPasswordEdit->setMaxLength(255);
    SOCKSPasswordEdit->setEchoMode(QLineEdit::Password);
    {
        auto *form = new QFormLayout(proxy);
        form->addRow(QStringLiteral("&Type"), ProxyTypeCombo);
        // Same order as the fields array in ProxyTypeChanged, which pairs proxyLabels with the
        // fields by index.
        const std::pair<const char *, QLineEdit *> rows[] = {{"Ser&ver", SOCKSHostEdit},
                                                             {"P&ort", SOCKSPortEdit},
                                                             {"&User name", SOCKSUsernameEdit},
                                                             {"&Password", SOCKSPasswordEdit}};
        for (const auto &[caption, field] : rows) {
            auto *label = new QLabel(QString::fromUtf8(caption), this);
            label->setBuddy(field);
            proxyLabels << label;
            form->addRow(label, field);
        }
    }
    Pages->addTab(proxy, QStringLiteral("Pro&xy"));

    // Digits only: other typed characters are dropped.
    const QRegularExpression digits(QStringLiteral("[0-9]*"));
    // The pattern also matches an empty text, and a validator does not check what setText puts in,
    // so Apply still has to look at both fields.
    ScrollBackAmountEdit->setValidator(new QRegularExpressionValidator(digits, this));
    SOCKSPortEdit->setValidator(new QRegularExpressionValidator(digits, this));

    RestoreDefaultsBtn = new QPushButton(QStringLiteral("&Restore defaults"), this);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // ResetRole raises neither accepted nor rejected, so this button leaves the dialog open.
    buttons->addButton(RestoreDefaultsBtn, QDialogButtonBox::ResetRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Pages);
    layout->addWidget(buttons);

    connect(RestoreDefaultsBtn, &QPushButton::clicked, this, &TGlobalOptionsFrm::RestoreDefaultsClick);
    connect(ProxyTypeCombo, &QComboBox::currentIndexChanged, this, &TGlobalOptionsFrm::ProxyTypeChanged);
    connect(ScrollBackAmountEdit, &QLineEdit::textChanged, this, &TGlobalOptionsFrm::ScrollBackChanged);
    connect(LogFilenameEdit, &QLineEdit::textChanged, this, [this](const QString &text) {
        LogExampleEdit->setText(ExpandLogPath(text, QStringLiteral("host"), false, QStringLiteral("profile")));
    });
    connect(LogDirBrowseBtn, &QPushButton::clicked, this, &TGlobalOptionsFrm::LogDirBrowseBtnClick);
    connect(BackgroundImageBrowseBtn, &QPushButton::clicked, this, [this] {
        const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Select background image - Corvantel"),
                                                          QString(), QStringLiteral("Windows BMP (*.bmp)"));
        if (!file.isEmpty())
            BackgroundImageEdit->setText(file);
    });
    LogFilenameEdit->installEventFilter(this);

    ChooseFolder = [this](const QString &start) {
        return QFileDialog::getExistingDirectory(this, QStringLiteral("Select log file path - Corvantel"), start);
    };
    // Warn takes the text first, QMessageBox the caption.
    Warn = [this](const QString &text, const QString &caption) {
        QMessageBox::warning(this, caption, text);
    };

    // What the dialog does to the main window when it is made.
    Options::Get();
    // These settings take effect without the dialog having been shown. The Window menu is set only
    // here and not in Apply, which asks for a restart when Emulate SDI changes.
    LoadBackgroundImage();
    if (main) {
        if (QAction *window = main->WindowMenuAction())
            window->setVisible(!TestGlobalFlag(GlobalFlag::EmulateSDI));
        main->ApplyClockOption();
    }
    // Only a dialog that finds the pointer null takes it, and the destructor clears it only for
    // that same dialog.
    if (!GlobalOptionsFrm)
        GlobalOptionsFrm = this;
}

TGlobalOptionsFrm::~TGlobalOptionsFrm()
{
    if (GlobalOptionsFrm == this)
        GlobalOptionsFrm = nullptr;
}

// Uses the stored picture name, not the text in the field, so Apply calls it after writing
// BGImage. Does nothing without a main window.
void TGlobalOptionsFrm::LoadBackgroundImage()
{
    if (main)
        main->SetBackgroundImage(Options::Get().BGImage);
}

// The same dialog object is shown again and again, so it has to be refilled here, and the page
// that was open last is replaced by the first.
void TGlobalOptionsFrm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    LoadControls();
    Pages->setCurrentIndex(0);
}

void TGlobalOptionsFrm::LoadControls()
{
    FillControls(Values::From(Options::Get(), GlobalFlags));
}

void TGlobalOptionsFrm::RestoreDefaultsClick()
{
    // A copy takes the defaults; the options in effect stay as they are
    // until OK.
    const uint32_t flags = GlobalFlags;
    Options defaults = Options::Get();
    defaults.SetDefaults();
    // Put back because GlobalFlags is a global that SetDefaults can reach even when called on a
    // copy. The boxes get DefaultGlobalFlags directly.
    GlobalFlags = flags;
    FillControls(Values::From(defaults, DefaultGlobalFlags));
}

void TGlobalOptionsFrm::FillControls(const Values &v)
{
    for (const FlagBox &f : FlagBoxes)
        (this->*f.box)->setChecked(((v.flags & f.bit) != 0) != f.inverted);
    LogFilenameEdit->setText(v.logPath);
    // Set directly as well: QLineEdit sends textChanged only when the text really changes, so an
    // unchanged path would not refresh the example.
    LogExampleEdit->setText(ExpandLogPath(v.logPath, QStringLiteral("host"), false, QStringLiteral("profile")));
    BackgroundImageEdit->setText(v.bgImage);
    SOCKSHostEdit->setText(v.socksProxy);
    SOCKSPortEdit->setText(QString::number(uint32_t(v.socksPort)));
    SOCKSUsernameEdit->setText(v.socksUsername);
    SOCKSPasswordEdit->setText(v.socksPassword);
    // A stored value outside the list is shown as its nearest entry, 7 as SOCKS 5, and OK then
    // stores that entry.
    ProxyTypeCombo->setCurrentIndex(std::clamp(v.proxyOption, 0, 2));
    // Called by hand because the combo already stands at 0 once its items are added: a stored 0
    // changes no index, sends no signal, and would leave the proxy fields enabled.
    ProxyTypeChanged();
    ScrollBackAmountEdit->setText(QString::number(uint32_t(v.scrollback)));
}

// Greys out the fields the chosen type does not use. With SOCKS 4 (1) the server, port and user
// name are on and the password is off; with None (0) all four are off.
void TGlobalOptionsFrm::ProxyTypeChanged()
{
    const int type = ProxyTypeCombo->currentIndex();
    QLineEdit *const fields[] = {SOCKSHostEdit, SOCKSPortEdit, SOCKSUsernameEdit, SOCKSPasswordEdit};
    for (int i = 0; i < 4; ++i) {
        // The password only goes to a SOCKS 5 server; the field keeps its
        // text either way.
        const bool on = i == 3 ? type == 2 : type != 0;
        fields[i]->setEnabled(on);
        proxyLabels[i]->setEnabled(on);
    }
}

void TGlobalOptionsFrm::ScrollBackChanged()
{
    bool ok = false;
    const qint64 n = ScrollBackAmountEdit->text().toLongLong(&ok);
    if (!ok)
        return; // the estimate stays as it was
    // Up to 10000 lines the label is empty. Above that 25 is added, each line counts as 320 bytes,
    // and the division rounds down: 100000 gives 100025 * 320 / 1048576 = 30MB.
    if (n > 10000)
        MemUseLabel->setText(QStringLiteral("This will use roughly %1MB of memory per session")
                                 .arg((int64_t(n) + 25) * 320 / 1048576));
    else
        MemUseLabel->clear();
}

// accept() and reject() both end here, so this override covers OK, Cancel and Escape. Returning
// without calling QDialog::done leaves the dialog open, which is how a failed check holds it.
void TGlobalOptionsFrm::done(int result)
{
    if (result == QDialog::Accepted && !Apply())
        return;
    HideTip();
    QDialog::done(result);
}

// Works in two halves: first the checks, which return before an option is touched, then the
// writing and saving. A new check belongs in the first half, or a refused OK would leave some
// options changed.
bool TGlobalOptionsFrm::Apply()
{
    bool ok = false;
    const qint64 scrollback = ScrollBackAmountEdit->text().toLongLong(&ok);
    if (!ok) {
        Warn(QStringLiteral("Please enter the number of lines of scroll-back."), QStringLiteral("Options - Corvantel"));
        // Brings the page of the field to the front, so the user sees where the focus went; the
        // index follows the order of addTab in the constructor.
        Pages->setCurrentIndex(1);
        ScrollBackAmountEdit->setFocus();
        return false;
    }
    // Stays in force when the field is empty. A typed 0 is refused, 1 and 65535 pass.
    int32_t port = DefaultSocksPort;
    const QString portText = SOCKSPortEdit->text();
    if (!portText.isEmpty()) {
        const qint64 n = portText.toLongLong(&ok);
        if (ok && (n < 1 || n > 65535)) {
            // Cut to 16 bits at connect time it would reach another port.
            Warn(QStringLiteral("The SOCKS port must be a number from 1 to 65535."),
                 QStringLiteral("Options - Corvantel"));
            Pages->setCurrentIndex(3);
            SOCKSPortEdit->setFocus();
            return false;
        }
        if (ok)
            port = int32_t(n);
    }

    // Has to run before GlobalFlags is overwritten below, since it compares the box with the flag
    // still in effect. The message only informs; OK goes on either way.
    const bool sdi = EmulateSDICheck->isChecked();
    if (sdi && !TestGlobalFlag(GlobalFlag::EmulateSDI))
        Warn(QStringLiteral("Please note that you must restart Corvantel in order for Emulate SDI to fully take "
                            "effect"),
             QStringLiteral("Emulate SDI warning - Corvantel"));
    else if (!sdi && TestGlobalFlag(GlobalFlag::EmulateSDI))
        Warn(QStringLiteral("Please note that you must restart Corvantel in order to completely stop the effects "
                            "of Emulate SDI."),
             QStringLiteral("Emulate SDI warning - Corvantel"));

    uint32_t flags = 0;
    for (const FlagBox &f : FlagBoxes)
        if ((this->*f.box)->isChecked() != f.inverted)
            flags |= f.bit;
    Options &o = Options::Get();
    // The minimum is taken in 64 bits, before the value is narrowed to int32_t.
    o.ScrollbackAmount = int32_t(std::min<qint64>(scrollback, MaxScrollbackAmount));
    o.LogPath = LogFilenameEdit->text();
    o.BGImage = BackgroundImageEdit->text();
    // The proxy fields are stored whatever type is chosen, so switching the proxy off does not
    // lose them.
    o.SocksProxy = SOCKSHostEdit->text();
    o.SocksUsername = SOCKSUsernameEdit->text();
    o.SocksPassword = SOCKSPasswordEdit->text();
    o.ProxyOption = ProxyTypeCombo->currentIndex();
    o.SocksPort = port;
    GlobalFlags = flags;
    o.Save();

    if (main)
        main->ApplyClockOption();
    LoadBackgroundImage();
    return true;
}

// Replaces the folder part of the template and keeps the file name part. With "%p/logs/%y.log" the
// cut is at 7; picking the folder x below the base folder gives "%p/x", and the result is
// "%p/x/%y.log".
void TGlobalOptionsFrm::LogDirBrowseBtnClick()
{
    const QString t = LogFilenameEdit->text();
    const QString p = LogBaseFolder();
    const qsizetype end = FolderEnd(t);
    QString start;
    if (end >= 0) {
        start = t.left(end);
        // The picker needs a real path, so a leading "%p" or "%P" is swapped for the base folder.
        if (start.startsWith(QStringLiteral("%p"), Qt::CaseInsensitive))
            start = p + start.mid(2);
    }
    QString f = ChooseFolder ? ChooseFolder(start) : QString();
    if (f.isEmpty())
        return;
    while (f.size() > 1 && f.endsWith(u'/'))
        f.chop(1);
    // Only a whole folder name becomes "%p": ".../CorvantelOld" is no
    // folder inside it.
    if (f == p || f.startsWith(p + u'/'))
        f = QStringLiteral("%p") + f.mid(p.size());
    // t.mid(end) begins with the "/" found by FolderEnd. Without a folder the whole template is
    // the file name and the slash is added. setText also refreshes the example through
    // textChanged.
    LogFilenameEdit->setText(end >= 0 ? f + t.mid(end) : f + u'/' + t);
}

bool TGlobalOptionsFrm::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == LogFilenameEdit) {
        if (event->type() == QEvent::FocusIn && !tip) {
            tip = new TLogPathHelpForm(this);
            // Set before show(), because showing starts the timer that uses it.
            tip->refocus = LogFilenameEdit;
            // The tip is a child of the dialog, so its position is in the dialog's coordinates,
            // while the fields sit deeper, inside a tab page; mapTo converts.
            const QPoint edit = LogFilenameEdit->mapTo(this, QPoint(0, 0));
            const QPoint example = LogExampleEdit->mapTo(this, QPoint(0, 0));
            tip->move(edit.x() + 35, example.y() + LogExampleEdit->height() + 35);
            tip->show();
        } else if (event->type() == QEvent::FocusOut) {
            HideTip();
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TGlobalOptionsFrm::HideTip()
{
    if (tip) {
        tip->hide();
        // This runs from within event handling, where deleting a widget at once could pull it from
        // under Qt. Clearing the pointer right away lets the next FocusIn make a new tip.
        tip->deleteLater();
        tip = nullptr;
    }
}

void TGlobalOptionsFrm::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F1 && main) {
        main->ShowHelpTopic(QStringLiteral("options"));
        return;
    }
    QDialog::keyReleaseEvent(event);
}
