/*
 * Shows a local folder and a server folder side by side and runs everything done on the server
 * side as one command line on a connection of its own. StartCommand makes such a connection from a
 * copy of the profile, its output comes back piece by piece through SCPCommandOutput into the
 * parser, and TakeParsed moves what was parsed into the path box and the list. ConnectionClosed
 * then sorts the list, ends the busy state and has the ended engine freed from the event loop. The
 * member current names the one connection whose output counts for the window, so the parser has to
 * be begun before a command is run. A drop onto a folder row first lists that folder through a
 * FolderListing with its own parser, and only then are the replace questions asked. Uploads and
 * downloads themselves are handed to the transfer engine, which reports finished uploads back to
 * the open windows.
 */
#include "scp/forms/frmSCP.h"
#include "ui/DesktopOpen.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "core/Util.h"
#include "platform/Registry.h"
#include "platform/SessionPresence.h"
#include "protocols/Ssh.h"
#include "scp/Scphandler.h"
#include "scp/forms/frmSCPConfirm.h"
#include "scp/forms/frmSCPHandler.h"
#include "core/Interactor.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/PlainText.h"
#include "session/forms/TextFit.h"
#include "ui/frmConnectionProfiles.h"
#include "ui/frmMain.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostInfo>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QListView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

namespace {

// The thousands separator of the size columns.
QChar SizeSeparator()
{
    // Worked out once and kept for the life of the program, because it is asked for on each size
    // cell drawn. Only the first character of the locale's separator is used, and a locale without
    // one gets a comma.
    static const QChar separator = QLocale::system().groupSeparator().isEmpty()
                                       ? QLatin1Char(',')
                                       : QLocale::system().groupSeparator().at(0);
    return separator;
}

// The local list gives a file's size as the remote list does, in whole
// kilobytes, so that the two sides of one file read alike.
class LocalFileModel : public QFileSystemModel {
public:
    using QFileSystemModel::QFileSystemModel;
    // Replaces nothing but the text shown in column 1. Sorting and the other roles still go to the
    // base class, which works with the real byte count, so two files that both read "1 KB" are
    // still put in the right order.
    QVariant data(const QModelIndex &index, int role) const override
    {
        // The size is held at 0 or more before the cast, since a negative value would turn into a
        // huge unsigned one. Folders show an empty cell, as FillRemoteRow does for the remote
        // list.
        if (index.isValid() && index.column() == 1 && role == Qt::DisplayRole)
            return isDir(index) ? QString() : FormatSizeKB(uint64_t(std::max<qint64>(0, size(index))), SizeSeparator());
        return QFileSystemModel::data(index, role);
    }
};

// The windows now open, not owned here. A window enters itself in showEvent and leaves in
// closeEvent, or in its destructor when it is destroyed without having been closed; inGlobalList
// tells which state it is in.
std::vector<TSCPForm *> openWindows;
// Askers of connections that outlived their window.
std::vector<std::pair<Protocol *, Interactor *>> orphanAskers;

const QString FolderHint = QStringLiteral("The folder shown below. Click here to manually enter a path.");
const QString DropNotListedText = QStringLiteral("The folder %1 could not be listed, so nothing was uploaded into it.");

// Turns a listing's day count back into a date and time for display. For example, 2.75 is two days
// after 30 December 1899, so 1 January 1900, and 0.75 of 1440 minutes is 1080 minutes, so 18:00.
QDateTime FromDateTimeValue(double value)
{
    const QDate epoch(1899, 12, 30);
    // Rounded down, not towards zero, so that the part left over stays positive before the epoch
    // as well: -0.25 gives day -1 and 0.75 of a day, which is 29 December 1899 at 18:00.
    const qint64 days = qint64(std::floor(value));
    // Rounding to the nearest minute absorbs the small binary error of the fraction, which could
    // otherwise show a file one minute early.
    const int minutes = int(std::lround((value - double(days)) * 1440.0));
    return QDateTime(epoch.addDays(days), QTime(0, 0).addSecs(minutes * 60));
}

QString ListDateText(const QDateTime &time) { return QLocale::system().toString(time, QLocale::ShortFormat); }

// Holds an ended connection's engine for the holder to finish and free.
class Reaped : public SCPHandlerSocketOwner {
public:
    // Both reports are left without effect. The owner is a local variable of the timer in
    // ReapWhenEnded, attached only to be let go of again in the next statement.
    void ProtocolReplaced(Protocol *, Protocol *) override {}
    void ConnectionClosed(Protocol *, int) override {}
};

bool EngineAlive(SocketHolder *holder, Protocol *engine)
{
    // The engine pointer is only looked up here, never followed, so it may belong to an engine
    // that has already been freed. A holder of another kind counts as not knowing the engine.
    auto *app = dynamic_cast<AppFormSocketHolder *>(holder);
    return app && app->FindByProtocol(engine);
}

// Deletes the askers whose connection is gone. An asker is handed to its connection when that is
// made, so it must stay as long as the holder still knows the connection. Without a holder no
// connection can be alive for this purpose and the whole list is emptied.
void FreeEndedAskers(std::vector<std::pair<Protocol *, Interactor *>> &list, SocketHolder *holder)
{
    for (auto it = list.begin(); it != list.end();) {
        if (!holder || !EngineAlive(holder, it->first)) {
            delete it->second;
            // The erase gives the next element, so the iterator moves on by itself only in the
            // other branch; doing both would pass over an entry.
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

// The desktop's data folders, the user's first.
QStringList DataFolders()
{
    // The order counts: ApplicationsFor takes a desktop entry from the first folder that has it,
    // so an entry in the user's own folder replaces one of the same name from the system.
    QStringList folders;
    const QString home = qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"));
    folders << home;
    const QString dirs = qEnvironmentVariable("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share"));
    for (const QString &dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << dir;
    return folders;
}

// The [group] key's desktop ids of one .list or .cache file.
QStringList ListedApplications(const QString &file, const QString &group, const QStringList &mimeNames)
{
    // Reads the file line by line as groups of key and value. A file that cannot be opened gives
    // an empty list, which the caller treats like a file that names no program. A line
    // "text/plain=a.desktop;b.desktop;" gives two ids, the empty piece after the last semicolon
    // being skipped.
    QFile f(file);
    QStringList ids;
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return ids;
    bool inGroup = false;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Each header switches the flag on or off, so keys of a group that follows the wanted
            // one are not taken for it.
            inGroup = line == QLatin1Char('[') + group + QLatin1Char(']');
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // An equals sign at position 0 would mean an empty key and -1 means there is none; neither
        // line can name a type.
        if (!inGroup || eq <= 0 || !mimeNames.contains(line.left(eq).trimmed()))
            continue;
        for (const QString &id : line.mid(eq + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts))
            ids << id.trimmed();
    }
    return ids;
}

// The words of a desktop entry's Exec line.
QStringList SplitExec(const QString &exec)
{
    // Walks the text once, with one flag for being inside quotes and one for having begun a word.
    // Quotes do not end a word, so a"b c"d is the single word "ab cd". A line such as: prog "my
    // file" %f, gives three words: prog, my file and %f.
    QStringList words;
    QString word;
    bool inWord = false, quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted) {
            // Inside quotes a backslash makes the next character plain, so an escaped quote does
            // not close the quoted part. Outside quotes a backslash is an ordinary character.
            if (c == QLatin1Char('\\') && i + 1 < exec.size())
                word += exec[++i];
            else if (c == QLatin1Char('"'))
                quoted = false;
            else
                word += c;
        } else if (c == QLatin1Char('"')) {
            // The opening quote already starts the word, so that a pair of quotes with nothing
            // between them still gives an empty argument and is not lost.
            quoted = inWord = true;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (inWord)
                words << word;
            // Clearing happens for each blank, but a word is stored only when one was begun, so
            // several blanks in a row do not make empty words.
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word has no blank behind it and is stored here. A quote that is never closed simply
    // runs to the end of the line.
    if (inWord)
        words << word;
    return words;
}

// An Exec line as an open-with command: the program, then its arguments,
// each quoted, with "%1" where the file goes.
QString CommandFromExec(const QString &exec)
{
    // Rewrites the field codes of the Exec line word by word. The line: viewer --new %U, becomes
    // "viewer" "--new" "%1" with each part in quotes. The result is what SplitOpenWithCommand
    // later takes apart together with the path.
    QStringList out;
    bool placed = false;
    for (const QString &word : SplitExec(exec)) {
        QString arg;
        for (qsizetype i = 0; i < word.size(); ++i) {
            if (word[i] != QLatin1Char('%') || i + 1 >= word.size()) {
                arg += word[i];
                continue;
            }
            // Only the first file code becomes the place of the file; a second one and the other
            // codes are dropped together with their percent sign. A doubled percent sign stands
            // for one plain percent sign.
            const QChar code = word[++i];
            if (code == QLatin1Char('%')) {
                arg += QLatin1Char('%');
            } else if (QStringLiteral("fFuU").contains(code) && !placed) {
                arg += QStringLiteral("%1");
                placed = true;
            }
        }
        // A word that held nothing but dropped codes disappears, since an empty argument would
        // reach the program as a file with no name. A word that was written empty in the Exec line
        // is kept.
        if (!arg.isEmpty() || word.isEmpty())
            out << arg;
    }
    // No word at all gives a null string, by which ApplicationsFor leaves the program out.
    if (out.isEmpty())
        return QString();
    QString command = QLatin1Char('"') + out.takeFirst() + QLatin1Char('"');
    for (QString arg : out) {
        // Written as three quotes, the way QProcess notates a literal quote in a command string,
        // so that a quote within an argument does not end it.
        arg.replace(QLatin1Char('"'), QStringLiteral("\"\"\""));
        command += QStringLiteral(" \"") + arg + QLatin1Char('"');
    }
    return command;
}

// A caption editor of the list has the focus.
bool Editing(QWidget *list)
{
    QWidget *focus = QApplication::focusWidget();
    // The list itself having the focus does not count; an open caption editor is a widget inside
    // the list. The event filter asks this so that Delete and F2 reach the editor and not the
    // files.
    return focus && focus != list && list->isAncestorOf(focus);
}

// The icon and list views of a pane: the pane's list in another shape, on
// the same model and the same selection.
QListView *MakeIconView(QWidget *parent, QAbstractItemView *list, const char *name, QObject *filter)
{
    // Copies the model, the selection model and the edit triggers as the list has them at this
    // moment, so the list has to be set up with them before this is called.
    auto *view = new QListView(parent);
    view->setObjectName(QString::fromLatin1(name));
    view->setModel(list->model());
    // This has to come after setModel, which gives the view a selection model of its own. With the
    // shared one, code that asks the list for its selection gets the right rows even while the
    // icon view is the one shown.
    view->setSelectionModel(list->selectionModel());
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setEditTriggers(list->editTriggers());
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    view->setDragEnabled(true);
    view->setDragDropMode(QAbstractItemView::DragDrop);
    // Drags to the other pane copy: a move would take the rows out of the list.
    view->setDefaultDropAction(Qt::CopyAction);
    view->setResizeMode(QListView::Adjust);
    view->setUniformItemSizes(false);
    // Both are needed: drag and drop events arrive at the viewport, key presses at the view
    // itself.
    view->viewport()->installEventFilter(filter);
    view->installEventFilter(filter);
    view->hide();
    return view;
}

// False both when the command cannot be split into program and arguments and when the program
// cannot be started. The program runs detached, so nothing is learnt of how it ends.
bool OpenWithCommand(const QString &command, const QString &path)
{
    QString program;
    QStringList arguments;
    return TSCPHandlerForm::SplitOpenWithCommand(command, path, program, arguments) &&
           QProcess::startDetached(program, arguments);
}

} // namespace

// ---------------------------------------------------------------- the folder of a drop

// The listing of the folder a drop on its row goes into: the same command
// as for opening that folder, on a connection of its own, read by a parser
// of its own, so that the shown folder, its list and its command stay as
// they are.
class TSCPForm::FolderListing final : public SCPFormSocketOwner {
public:
    FolderListing(TSCPForm *window, const QString &destination, const QStringList &paths)
        : destination(destination), paths(paths), parser(window->profile), window(window)
    {
        // The window has already found out what kind of server this is, and this parser has to be
        // told, because ProtocolChanged below only follows the engine and does not ask for the
        // kind.
        parser.serverType = window->parser.serverType;
        parser.Begin(SCPParseState::CurrentDirectory, false, false);
    }
    ~FolderListing()
    {
        // The callbacks go first: letting go of the holder may free the
        // connection.
        if (auto *ssh = dynamic_cast<SSHProtocol *>(engine))
            ssh->SetCommand(QByteArray(), SSHDataCallback(), SSHWriteCallback(), false);
        SocketHolder *holder = GetSeams().GetSocketHolder ? GetSeams().GetSocketHolder() : nullptr;
        if (holder)
            holder->DetachSCPForm(this);
    }
    FolderListing(const FolderListing &) = delete;
    FolderListing &operator=(const FolderListing &) = delete;

    // Tells whether the listing is under way. The engine is stored before it is started, since
    // Output accepts only pieces from the stored one, and it is read again afterwards: if the
    // connection closed during the start, ConnectionClosed has set it to null and the start counts
    // as failed.
    bool Start(const QString &command)
    {
        engine = window->StartCommand(this, command, &TSCPForm::DropListingOutput);
        if (engine)
            engine->Start();
        return engine;
    }
    bool Running() const { return engine; }

    void Output(Protocol *protocol, const uint8_t *data, int length)
    {
        if (!protocol || protocol != engine)
            return;
        // Counted even for an empty piece, because ListingComplete takes the count as the sign
        // that the command gave any answer.
        ++pieces;
        if (length <= 0)
            return;
        parser.Feed(data, size_t(length));
        if (parser.pathChanged) {
            parser.pathChanged = false;
            // A new path makes earlier entries worthless, so they are cleared before the ones of
            // this piece are added. The path is kept to be compared with the folder asked for.
            listedPath = SCPCommands::RemotePath(parser.pathItems, int(parser.pathItems.size()) - 1, Windows());
            entries.clear();
        }
        std::move(parser.added.begin(), parser.added.end(), std::back_inserter(entries));
        parser.added.clear();
        // Lines that could not be read are gathered in the window's own list, from which
        // DropListingEnded shows them once the listing is over.
        window->pendingParseErrors += parser.parseErrors;
        parser.parseErrors.clear();
    }

    // Whether the listing told the folder's entries: its command ran to its
    // end in the folder asked for, and the folder could be read.
    bool Listed() const
    {
        // A path still null means the server never told where it was, so the entries could belong
        // to any folder.
        if (!ended || parser.errorSeen || parser.listingStopped || listedPath.isNull())
            return false;
        // On a Unix server the parser must also have seen the listing begin. Otherwise an empty
        // set of entries would look like an empty folder, and files there would be replaced
        // without a question.
        if (!Windows() && !parser.listingStarted)
            return false;
        // Compared as whole paths, with the separator at the end. A refused change of folder
        // leaves the server elsewhere and so fails here, as does a server that answers with
        // another path for the same folder. On Windows the case of letters does not matter.
        return listedPath.compare(destination, Windows() ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
    }

    void ProtocolChanged(Protocol *oldEngine, Protocol *newEngine) override
    {
        // The asker has to follow its connection to the new engine. Under the old pointer
        // FreeEndedAskers would find the connection gone and delete an asker still in use.
        for (auto &pair : window->askers)
            if (pair.first == oldEngine)
                pair.first = newEngine;
        if (oldEngine == engine)
            engine = newEngine;
    }
    bool ConnectionClosed(Protocol *closed, int error) override
    {
        window->ReapWhenEnded(closed);
        if (!closed || closed != engine)
            return false;
        // Set to null first, so that Running is false when the queued DropListingEnded looks; it
        // does nothing while a listing is still running.
        engine = nullptr;
        // An error after the whole output counts as the end of it, as for
        // the window's own commands.
        ended = error == 0 || ListingComplete();
        // The questions wait till the holder's report is over.
        QTimer::singleShot(0, window, [w = window] { w->DropListingEnded(); });
        return false;
    }
    // True once something arrived and no unparsed rest is left, which is how a connection that
    // broke after the whole listing is told from one that broke in the middle.
    bool ListingComplete() override { return pieces > 0 && parser.Idle(); }
    void PostClose() override {}
    int ShowConnectionClosed(const QString &headline, const QString &reason) override
    {
        // Shown once the holder's report is over, after the drop has given
        // up: the box's own loop must not run while this listing may go.
        QTimer::singleShot(0, window, [w = window, headline, reason] { w->ShowConnectionClosed(headline, reason); });
        return 1;
    }
    QString WindowSwitchCaption() override { return window->WindowSwitchCaption(); }

    // Ends with the server's separator, as DropLocalFiles builds it; it serves both as the folder
    // to list and as the folder the files are sent to.
    const QString destination;
    const QStringList paths;
    std::vector<scpfileentry> entries;

private:
    bool Windows() const { return parser.serverType == SCPServer::Windows; }

    SCPListingParser parser;
    // Not owned. The window holds this object in dropListing and lets go of it in closeEvent and
    // at the start of its destructor, so the pointer stays good for the listing's whole life.
    TSCPForm *window;
    Protocol *engine = nullptr;
    uint64_t pieces = 0;
    bool ended = false;
    // Null until the server has answered with its current folder.
    QString listedPath;
};

// ---------------------------------------------------------------- sorting

bool SCPRemoteItem::operator<(const QTreeWidgetItem &other) const
{
    // Every row of the remote list is one of these; the caption is the
    // remote name.
    const auto *that = static_cast<const SCPRemoteItem *>(&other);
    const scpfileentry &a = entry, &b = that->entry;
    // A row that is in no list yet has no sort column and is compared by name.
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    // Folders come before files in ascending order. The list turns the comparison round for
    // descending order, which puts them last.
    if (a.isfolder != b.isfolder)
        return a.isfolder;
    // Folders show no size and share one type, so under those columns they are put in order by
    // name. Only the date column orders them by its own value.
    if (a.isfolder && column != 3)
        return a.remotename.compare(b.remotename, Qt::CaseInsensitive) < 0;
    switch (column) {
    case 1: return a.size < b.size;
    case 2: return text(2).compare(that->text(2), Qt::CaseInsensitive) < 0;
    // The sign is reversed on purpose of the order shown: ascending by date puts the newest first,
    // so an entry of day 45001 comes before one of day 45000.
    case 3: return a.modified > b.modified;
    default: return a.remotename.compare(b.remotename, Qt::CaseInsensitive) < 0;
    }
}

// ---------------------------------------------------------------- set-up

TSCPForm::Seams &TSCPForm::GetSeams()
{
    // The window reaches the rest of the program through these functions, and as the reference is
    // not const they can be exchanged for others. Callers accept that a function is unset, except
    // for NewConnection, which StartCommand calls without asking. It has to be set before the
    // first command.
    static Seams seams{
        []() -> Interactor * {
            AppFormSocketHolder *holder = ProgramSocketHolder();
            return holder ? new InteractorGUI(nullptr, holder) : nullptr;
        },
        []() -> SocketHolder * { return ProgramSocketHolder(); },
        []() -> SCPHandler * { return SCPHandlerForm; },
        [](Interactor *asker, _conprofile *copy) -> SSHProtocol * { return new SSH(asker, false, copy); },
        [](uint32_t id, uint32_t created, const std::function<void(_conprofile *)> &change) {
            UpdateStoredProfileById(id, created, change);
        },
    };
    return seams;
}

const std::vector<TSCPForm *> &TSCPForm::Windows() { return openWindows; }

QString TSCPForm::WindowSwitchCaption()
{
    return MainForm ? MainForm->GetWindowSwitchCaption(this) : QString();
}

void TSCPForm::BroadcastUploadFinished(const scptransfer *transfer)
{
    // A copy is walked, so that a window entering or leaving the list during the calls does not
    // upset the loop.
    const auto windows = openWindows;
    for (TSCPForm *window : windows)
        window->UploadFinished(transfer);
}

TSCPForm::TSCPForm(QWidget *owner) : QWidget(owner)
{
    setObjectName(QStringLiteral("SCPForm"));
    setWindowTitle(QStringLiteral("SCP"));
    setMinimumSize(630, 110);
    resize(627, 440);
    presence = std::make_unique<platform::SessionPresence>();
    BuildControls();
}

TSCPForm::~TSCPForm()
{
    // The order matters. The waiting drop goes first, while the window it points to is still
    // whole. The holder then lets go of the connections, and only after that can the askers be
    // sorted into those to delete and those still needed.
    dropListing.reset();
    // True only when the window is destroyed without closeEvent having run, which normally takes
    // it out of the list.
    if (inGlobalList)
        openWindows.erase(std::remove(openWindows.begin(), openWindows.end(), this), openWindows.end());
    SocketHolder *holder = GetSeams().GetSocketHolder ? GetSeams().GetSocketHolder() : nullptr;
    if (holder)
        holder->DetachSCPForm(this);
    FreeEndedAskers(askers, holder);
    // Askers whose connection is still alive cannot be deleted yet and have no window any more.
    // They move to the shared list, which later commands of any window and the timers of
    // ReapWhenEnded sweep.
    orphanAskers.insert(orphanAskers.end(), askers.begin(), askers.end());
    FreeProfiles(profile);
    // Let go before Exists is asked below, so that this window's own presence does not affect the
    // answer.
    presence.reset();
    if (TestGlobalFlag(GlobalFlag::EmulateSDI) && MainForm) {
        MainForm->setWindowTitle(QStringLiteral("Corvantel"));
        // Queued, so that the main window closes from the event loop and not in the middle of this
        // destructor.
        if (platform::SessionPresence::Exists())
            QMetaObject::invokeMethod(MainForm, "close", Qt::QueuedConnection);
    }
}

void TSCPForm::BuildControls()
{
    // The buttons are created as children of the window, and the layout they are added to later
    // moves them into its pane.
    const auto flat = [this](const QString &hint, QStyle::StandardPixmap icon) {
        auto *button = new QToolButton(this);
        button->setAutoRaise(true);
        button->setToolTip(hint);
        button->setIcon(style()->standardIcon(icon));
        return button;
    };

    // Local pane.
    auto *localPane = new QWidget(this);
    localModel = new LocalFileModel(this);
    // Only the entry for the folder itself is filtered out. The ".." row stays, and a double click
    // on it goes up one level like on any other folder.
    localModel->setFilter(QDir::AllEntries | QDir::NoDot | QDir::Hidden | QDir::System);
    // Lets a caption be edited in the local list, which renames the file on the disk.
    localModel->setReadOnly(false);
    // The model sees names come and go but not a file growing (a download
    // is created empty and filled afterwards): the files of the shown folder
    // are watched, and a change has the folder read again.
    localWatcher = new QFileSystemWatcher(this);
    localRefresh = new QTimer(this);
    localRefresh->setSingleShot(true);
    // Each further change starts the 200 ms again, so a burst of writes leads to one reading, once
    // the folder has been quiet for that long.
    localRefresh->setInterval(200);
    connect(localWatcher, &QFileSystemWatcher::fileChanged, localRefresh, qOverload<>(&QTimer::start));
    connect(localWatcher, &QFileSystemWatcher::directoryChanged, localRefresh, qOverload<>(&QTimer::start));
    connect(localRefresh, &QTimer::timeout, this, [this] { RefreshLocal(); });
    LocalListView = new QTreeView(localPane);
    LocalListView->setObjectName(QStringLiteral("LocalListView"));
    LocalListView->setModel(localModel);
    LocalListView->setRootIsDecorated(false);
    LocalListView->setItemsExpandable(false);
    LocalListView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    LocalListView->setDragEnabled(true);
    LocalListView->setAcceptDrops(true);
    LocalListView->viewport()->setAcceptDrops(true);
    LocalListView->setDragDropMode(QAbstractItemView::DragDrop);
    LocalListView->setContextMenuPolicy(Qt::CustomContextMenu);
    LocalListView->setSortingEnabled(true);
    LocalListView->sortByColumn(0, Qt::AscendingOrder);
    LocalListView->viewport()->installEventFilter(this);
    LocalListView->installEventFilter(this);
    LocalIconView = MakeIconView(localPane, LocalListView, "LocalIconView", this);
    LocalIconView->setAcceptDrops(true);
    LocalIconView->viewport()->setAcceptDrops(true);
    // The icon view shows the folder the list shows.
    connect(localModel, &QFileSystemModel::rootPathChanged, LocalIconView,
            [icons = LocalIconView, model = localModel](const QString &folder) {
                icons->setRootIndex(model->index(folder));
            });
    TSCPShellCombo = new QComboBox(localPane);
    TSCPShellCombo->setEditable(true);
    TSCPShellCombo->setFixedWidth(220);
    TSCPShellCombo->setToolTip(FolderHint);
    LocalPathEdit = new QLineEdit(localPane);
    LocalPathEdit->hide();
    LocalParentDirBtn = flat(QStringLiteral("Up One Level"), QStyle::SP_FileDialogToParent);
    LocalNewDirBtn = flat(QStringLiteral("Create New Folder"), QStyle::SP_FileDialogNewFolder);
    LocalViewMenuBtn = flat(QStringLiteral("View Menu"), QStyle::SP_FileDialogDetailedView);
    LocalSystemValueLabel = new QLabel(localPane);
    QFont bold = LocalSystemValueLabel->font();
    bold.setBold(true);
    LocalSystemValueLabel->setFont(bold);
    TransferLocToRemBtn = new QPushButton(QStringLiteral("Transfer >&>"), localPane);
    TransferLocToRemBtn->setToolTip(QStringLiteral("Transfer the selected file(s) from the local to the remote machine"));
    auto *localBar = new QHBoxLayout;
    localBar->addWidget(TSCPShellCombo);
    localBar->addWidget(LocalParentDirBtn);
    localBar->addWidget(LocalNewDirBtn);
    localBar->addWidget(LocalViewMenuBtn);
    localBar->addStretch();
    auto *localLayout = new QVBoxLayout(localPane);
    localLayout->setContentsMargins(2, 2, 2, 2);
    localLayout->addWidget(LocalSystemValueLabel);
    localLayout->addLayout(localBar);
    localLayout->addWidget(LocalListView, 1);
    localLayout->addWidget(LocalIconView, 1);
    auto *localButtons = new QHBoxLayout;
    localButtons->addStretch();
    localButtons->addWidget(TransferLocToRemBtn);
    localLayout->addLayout(localButtons);

    // Remote pane.
    auto *remotePane = new QWidget(this);
    RemoteListView = new QTreeWidget(remotePane);
    RemoteListView->setObjectName(QStringLiteral("RemoteListView"));
    RemoteListView->setColumnCount(4);
    RemoteListView->setHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Type"), QStringLiteral("Date Modified")});
    RemoteListView->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    for (const auto &[column, width] : {std::pair{0, 90}, {1, 70}, {2, 70}, {3, 75}})
        RemoteListView->setColumnWidth(column, width);
    RemoteListView->setRootIsDecorated(false);
    RemoteListView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    RemoteListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    RemoteListView->setDragEnabled(true);
    RemoteListView->setDragDropMode(QAbstractItemView::DragOnly);
    RemoteListView->setContextMenuPolicy(Qt::CustomContextMenu);
    // The names take what a wider window gives; no column cuts its texts.
    for (QTreeView *list : {static_cast<QTreeView *>(LocalListView), static_cast<QTreeView *>(RemoteListView)}) {
        GiveFreeWidthTo(list, 0);
        KeepColumnsFitted(list);
    }
    RemoteListView->setSortingEnabled(true);
    // The header keeps this column and order as its indicator, and SortRemote reads them back from
    // there after each listing.
    RemoteListView->sortByColumn(0, Qt::AscendingOrder);
    RemoteListView->viewport()->installEventFilter(this);
    RemoteListView->installEventFilter(this);
    RemoteIconView = MakeIconView(remotePane, RemoteListView, "RemoteIconView", this);
    TSCPCombo = new QComboBox(remotePane);
    TSCPCombo->setFixedWidth(220);
    TSCPCombo->setToolTip(FolderHint);
    TSCPCombo->installEventFilter(this);
    // A child of the combo box, so the event filter can lay it over the box's text in the box's
    // own coordinates. It stays hidden until the text part is clicked.
    RemotePathEdit = new QLineEdit(TSCPCombo);
    RemotePathEdit->hide();
    RemotePathEdit->installEventFilter(this);
    RemoteParentDirBtn = flat(QStringLiteral("Up One Level"), QStyle::SP_FileDialogToParent);
    RemoteNewDirBtn = flat(QStringLiteral("Create New Folder"), QStyle::SP_FileDialogNewFolder);
    RemoteViewMenuBtn = flat(QStringLiteral("View Menu"), QStyle::SP_FileDialogDetailedView);
    // There is nowhere to go up to until the first path has arrived; TakeParsed switches the
    // button on when the path has more than one item.
    RemoteParentDirBtn->setEnabled(false);
    RemoteSystemValueLabel = new QLabel(remotePane);
    RemoteSystemValueLabel->setFont(bold);
    TransferRemToLocBtn = new QPushButton(QStringLiteral("&<< Transfer"), remotePane);
    TransferRemToLocBtn->setToolTip(QStringLiteral("Transfer the selected file(s) from the remote to the local machine"));
    CloseBtn = new QPushButton(QStringLiteral("Close"), remotePane);
    auto *remoteBar = new QHBoxLayout;
    remoteBar->addWidget(TSCPCombo);
    remoteBar->addWidget(RemoteParentDirBtn);
    remoteBar->addWidget(RemoteNewDirBtn);
    remoteBar->addWidget(RemoteViewMenuBtn);
    remoteBar->addStretch();
    auto *remoteLayout = new QVBoxLayout(remotePane);
    remoteLayout->setContentsMargins(2, 2, 2, 2);
    remoteLayout->addWidget(RemoteSystemValueLabel);
    remoteLayout->addLayout(remoteBar);
    remoteLayout->addWidget(RemoteListView, 1);
    remoteLayout->addWidget(RemoteIconView, 1);
    auto *remoteButtons = new QHBoxLayout;
    remoteButtons->addWidget(TransferRemToLocBtn);
    remoteButtons->addStretch();
    remoteButtons->addWidget(CloseBtn);
    remoteLayout->addLayout(remoteButtons);

    SCPSplitter = new QSplitter(this);
    SCPSplitter->addWidget(localPane);
    SCPSplitter->addWidget(remotePane);
    SCPSplitter->setChildrenCollapsible(false);
    localPane->setMinimumWidth(160);
    remotePane->setMinimumWidth(160);
    SCPSplitter->setSizes({313, 314});
    StatusBar1 = new QStatusBar(this);
    StatusBar1->showMessage(QStringLiteral("Not connected"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(SCPSplitter, 1);
    layout->addWidget(StatusBar1);

    // Popups.
    ListGroupPopup = new QMenu(this);
    ViewPopup = new QMenu(this);
    OpenWithSubmenu = new QMenu(QStringLiteral("Open &With"), this);
    const QStringList viewNames{QStringLiteral("Large icons"), QStringLiteral("Small icons"), QStringLiteral("List"),
                                QStringLiteral("Details")};
    // The position in the menu is the view style itself: 0 large icons, 1 small icons, 2 list, 3
    // details. SetViewStyle and the stored settings use the same numbers, so the order of the
    // names cannot change alone.
    for (int i = 0; i < 4; ++i) {
        QAction *action = ViewPopup->addAction(viewNames[i]);
        action->setCheckable(true);
        connect(action, &QAction::triggered, this, [this, i] { SetViewStyle(ActiveList(), i); });
    }

    // Signals.
    connect(LocalParentDirBtn, &QToolButton::clicked, this, [this] {
        QDir dir(GetLocalPath());
        if (dir.cdUp())
            SetLocalPath(dir.absolutePath());
    });
    connect(LocalNewDirBtn, &QToolButton::clicked, this, [this] { LocalNewFolder(); });
    // A relative entry is taken from the folder shown, while an absolute one passes through
    // absoluteFilePath unchanged. With /home/a shown, "docs" opens /home/a/docs and "/tmp" opens
    // /tmp.
    connect(TSCPShellCombo->lineEdit(), &QLineEdit::returnPressed, this, [this] {
        const QString text = TSCPShellCombo->currentText();
        if (text == QLatin1String(".."))
            LocalParentDirBtn->click();
        else if (!text.isEmpty())
            SetLocalPath(QDir(GetLocalPath()).absoluteFilePath(text));
    });
    connect(LocalListView, &QTreeView::doubleClicked, this, [this](const QModelIndex &index) {
        if (localModel->isDir(index))
            SetLocalPath(localModel->filePath(index));
        else
            UploadSelected();
    });
    connect(TransferLocToRemBtn, &QPushButton::clicked, this, [this] {
        LocalListView->setFocus();
        UploadSelected();
    });
    connect(TransferRemToLocBtn, &QPushButton::clicked, this, [this] {
        RemoteListView->setFocus();
        DownloadSelected(false, QString());
    });
    connect(CloseBtn, &QPushButton::clicked, this, [this] { PostClose(); });
    connect(RemoteParentDirBtn, &QToolButton::clicked, this, [this] { RemoteParentDir(); });
    connect(RemoteNewDirBtn, &QToolButton::clicked, this, [this] { RemoteNewFolder(); });
    // The activated signal comes only from a choice by the user. Filling the box in TakeParsed
    // sets the current item too, and with a signal for every change that would start the next
    // listing without end.
    connect(TSCPCombo, qOverload<int>(&QComboBox::activated), this, [this](int index) { RemotePathChosen(index); });
    connect(RemotePathEdit, &QLineEdit::returnPressed, this, [this] {
        const QString text = RemotePathEdit->text();
        RemotePathEdit->hide();
        TSCPCombo->setFocus();
        RemotePathEntered(text);
    });
    connect(RemoteListView, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem *item) {
        auto *row = static_cast<SCPRemoteItem *>(item);
        // Nothing is opened while a command runs, since a new one would take its place as the
        // current one, nor while a caption is being edited.
        if (busy || editingCaption)
            return;
        if (row->entry.isfolder)
            ListRemote(GetRemotePath() + row->entry.remotename, QStringLiteral("Getting directory information..."));
        else
            DownloadSelected(false, QString());
    });
    // Signal to signal: the icon view shares the list's model, so its index is good for the list's
    // handler and both shapes behave alike.
    connect(LocalIconView, &QListView::doubleClicked, LocalListView, &QTreeView::doubleClicked);
    connect(RemoteIconView, &QListView::activated, this, [this](const QModelIndex &index) {
        if (QTreeWidgetItem *item = RemoteListView->itemFromIndex(index))
            emit RemoteListView->itemActivated(item, 0);
    });
    for (QListView *icons : {LocalIconView, RemoteIconView})
        connect(icons, &QWidget::customContextMenuRequested, this, [this, icons](const QPoint &at) {
            // ShowPopup expects a point in the list's coordinates and maps it back to the screen.
            // The point is therefore taken through screen coordinates, which works although the
            // list is hidden while its icons are shown.
            QWidget *list = icons == LocalIconView ? static_cast<QWidget *>(LocalListView) : RemoteListView;
            ShowPopup(list, list->mapFromGlobal(icons->viewport()->mapToGlobal(at)));
        });
    // Auto arrange lays the icons out again after every change of a list.
    // (Tied to the icon view alone: the lists change while the window is
    // being taken apart.)
    for (QListView *icons : {LocalIconView, RemoteIconView}) {
        QAbstractItemModel *model = icons->model();
        const auto arrange = [icons] {
            // The property is read when the change happens, so switching auto arrange needs no new
            // connections. The layout is queued, so that it runs after the model has finished its
            // change.
            if (icons->property(AutoArrangeProperty).toBool())
                QMetaObject::invokeMethod(icons, [icons] { icons->doItemsLayout(); }, Qt::QueuedConnection);
        };
        connect(model, &QAbstractItemModel::rowsInserted, icons, arrange);
        connect(model, &QAbstractItemModel::rowsRemoved, icons, arrange);
        connect(model, &QAbstractItemModel::dataChanged, icons, arrange);
        connect(model, &QAbstractItemModel::layoutChanged, icons, arrange);
        connect(model, &QAbstractItemModel::modelReset, icons, arrange);
    }
    // This signal also comes for changes the program makes; RemoteItemEdited sorts those out by
    // its flags.
    connect(RemoteListView, &QTreeWidget::itemChanged, this,
            [this](QTreeWidgetItem *item, int column) { RemoteItemEdited(item, column); });
    connect(RemoteListView, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { ShowPopup(RemoteListView, at); });
    connect(LocalListView, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { ShowPopup(LocalListView, at); });
    for (QToolButton *button : {LocalViewMenuBtn, RemoteViewMenuBtn})
        connect(button, &QToolButton::clicked, this, [this, button] {
            QWidget *list = button == LocalViewMenuBtn ? static_cast<QWidget *>(LocalListView) : RemoteListView;
            // The entries of this menu act on the list that ActiveList gives, which goes by the
            // focus. Without this, the menu of one pane could change the view of the other.
            ShownView(list == LocalListView)->setFocus();
            const auto actions = ViewPopup->actions();
            for (int i = 0; i < actions.size(); ++i)
                actions[i]->setChecked(i == ViewStyle(list));
            ViewPopup->popup(button->mapToGlobal(QPoint(0, button->height())));
        });
}

// ---------------------------------------------------------------- showing and connecting

void TSCPForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A window can be shown several times, for instance after being minimised. Only the first
    // showing reads the settings and enters the window in the list.
    if (inGlobalList)
        return;
    ReadSettings();
    SetPlainLine(LocalSystemValueLabel, QHostInfo::localHostName().left(200));
    openWindows.push_back(this);
    inGlobalList = true;
    // Tells ConnectionClosed that a failure without any output may close the window, as it has
    // never shown anything. The flag is cleared when the first current connection ends.
    firstConnection = true;
}

// Takes over the profile given: it is kept, used for each command and freed by the window, so the
// caller must not free it. Opens both sides, the remote one with the initial command and the local
// one with the folder stored in the profile.
void TSCPForm::Connect(_conprofile *newProfile)
{
    if (!newProfile)
        return;
    language = SCPCommands::LanguagePrefix(newProfile);
    const QString title =
        QStringLiteral("%1:%2(%3)").arg(newProfile->name).arg(newProfile->port).arg(QStringLiteral("SCP"));
    setWindowTitle(title);
    if (MainForm) {
        // A null caption means that the main window does not have this window in its list yet.
        // Otherwise only the caption is changed, so that a second call does not enter it twice.
        if (MainForm->GetWindowSwitchCaption(this).isNull())
            MainForm->AddSCPWindow(this, title, newProfile->icon, title);
        else
            MainForm->SetWindowSwitchCaption(this, title);
    }
    FreeProfiles(profile);
    profile = newProfile;
    // The parser keeps a pointer to the profile, and the old one has just been freed, so it is
    // made anew before anything can use it. This also sets the server type back to unknown, and
    // ProtocolChanged finds it out again for the new host.
    parser = SCPListingParser(profile);
    SetStatus(QStringLiteral("Connecting..."));
    SetPlainLine(RemoteSystemValueLabel, profile->username.isEmpty()
                                             ? profile->host
                                             : QStringLiteral("%1 (%2)").arg(profile->host, profile->username));
    QString stored = profile->scprempath;
    // The form with a blank is how StoreDirsInProfile writes the root folder.
    if (stored == QLatin1String("/ "))
        stored = QStringLiteral("/");
    const bool change = !stored.isEmpty() && stored != QLatin1String("/");
    // A stored folder no command line can carry is left out, as a refused
    // one would be.
    QString initial = SCPCommands::UnixInitialList(change ? stored : QString(), language);
    const bool dropped = initial.isNull();
    if (dropped)
        initial = SCPCommands::UnixInitialList(QString(), language);
    // The kind of server is not known before the connection is up, so a Unix command is prepared
    // here; ProtocolChanged puts a Windows one in its place when needed. The last argument tells
    // the parser whether the command really contains a change of folder.
    parser.Begin(SCPParseState::CurrentDirectory, false, change && !dropped);
    RunRemoteCommand(initial);
    const QString local = profile->scplocpath;
    if (!local.isEmpty() && QFileInfo(local).isDir())
        SetLocalPath(local);
    else
        SetLocalPath(QString()); // the desktop folder, or home when there is none
}

void TSCPForm::CloneSession(bool asSCP)
{
    if (!profile || !MainForm)
        return;
    // The copy still belongs to this method and is freed after ConnectProfile returns. The marks
    // for a name and password already sent belong to the old connection and are not carried into
    // the new one.
    _conprofile *copy = CopyProfile(profile);
    if (!asSCP)
        copy->protocol = Protocols::SSH;
    copy->flags &= ~(ProfileFlag::UserNameSent | ProfileFlag::PasswordSent);
    MainForm->ConnectProfile(copy, asSCP);
    FreeProfiles(copy);
}

// ---------------------------------------------------------------- commands

void TSCPForm::RunRemoteCommand(const QString &command)
{
    // Output of an earlier connection that is still running is ignored from here on, because
    // SCPCommandOutput accepts only the current engine.
    SSHProtocol *engine = StartCommand(this, command, &TSCPForm::SCPCommandOutput);
    if (!engine)
        return;
    parser.errorSeen = false;
    // Set before the start, since the first output and the change of protocol are both recognised
    // by comparing with this pointer.
    current = engine;
    pendingLogin = true;
    engine->Start();
}

// Prepares a connection for one command but does not start it: the caller first stores the engine
// where its output handler looks for it. The owner receives the holder's reports and the output
// method the data, which is how a drop's listing stays apart from the window's own command. Null
// means there is no profile or no holder.
SSHProtocol *TSCPForm::StartCommand(SCPFormSocketOwner *owner, const QString &command,
                                    void (TSCPForm::*output)(Protocol *, const uint8_t *, int))
{
    Seams &seams = GetSeams();
    SocketHolder *holder = seams.GetSocketHolder ? seams.GetSocketHolder() : nullptr;
    if (!profile || !holder)
        return nullptr;
    // Askers are freed whenever a new command is made, so that those of ended connections do not
    // pile up in a window that stays open for long.
    FreeEndedAskers(askers, holder);
    FreeEndedAskers(orphanAskers, holder);
    // Each connection works on its own copy, so what its dialogs change stays there until
    // SCPCommandOutput takes it over after the log-in.
    _conprofile *copy = CopyProfile(profile);
    copy->protocol = Protocols::SCP;
    copy->flags &= ~(ProfileFlag::UserNameSent | ProfileFlag::PasswordSent);
    Interactor *asker = seams.NewInteractor ? seams.NewInteractor() : nullptr;
    SSHProtocol *engine = seams.NewConnection(asker, copy);
    askers.emplace_back(engine, asker);
    holder->AttachSCPForm(engine, owner);
    // The connection can outlive the window. The guarded pointer is then null and the data is
    // dropped without touching the window.
    QPointer<TSCPForm> self(this);
    // Names are sent as they were decoded: in the profile's encoding.
    engine->SetCommand(
        ToCString(command, profile),
        [self, output](SSHProtocol *protocol, const uint8_t *data, int length, bool) {
            if (self)
                (self.data()->*output)(protocol, data, length);
        },
        SSHWriteCallback(), true);
    return engine;
}

void TSCPForm::SCPCommandOutput(Protocol *protocol, const uint8_t *data, int length)
{
    // A connection that has been replaced by a newer command may still deliver data, which must
    // not be mixed into the new listing.
    if (!protocol || protocol != current)
        return;
    ++pieces;
    // A piece without data changes the status line and nothing else; it is not given to the
    // parser.
    if (length <= 0) {
        SetStatus(QStringLiteral("Getting directory information..."));
        return;
    }
    if (parser.state == SCPParseState::CurrentDirectory) {
        // What this connection's log-in dialogs learnt serves the next ones.
        if (pendingLogin && current->profile) {
            // Taken over once per connection, when its first data arrives. Empty values are passed
            // by, so a connection that did not need to ask does not wipe out what is known
            // already.
            if (!current->profile->username.isEmpty())
                profile->username = current->profile->username;
            if (!current->profile->password.isEmpty())
                profile->password = current->profile->password;
            profile->flags &= ~ProfileFlag::ConfirmUserPass;
            pendingLogin = false;
        }
        if (current->profile && current->profile->usernameused)
            SetPlainLine(RemoteSystemValueLabel,
                         QStringLiteral("%1 (%2)").arg(profile->host, *current->profile->usernameused));
    }
    parser.Feed(data, size_t(length));
    TakeParsed();
}

// Moves what the last piece produced into the window and clears it in the parser, as the parser
// expects before it is fed again. The path has to come first: it empties the list, and the entries
// of the same piece belong to the new folder.
void TSCPForm::TakeParsed()
{
    if (parser.pathChanged) {
        parser.pathChanged = false;
        pathItems = parser.pathItems;
        // Changes made to the rows while this flag is set are the program's own and are not taken
        // for a rename by the user.
        fillingRemote = true;
        RemoteListView->clear();
        fillingRemote = false;
        TSCPCombo->clear();
        const QIcon folder = QFileIconProvider().icon(QFileIconProvider::Folder);
        // Item number i is indented by i blanks, which makes the box read as a tree: the root at
        // the edge, its folder one blank in, the next one two. The plain names stay in pathItems,
        // so the blanks never get into a path.
        for (int i = 0; i < pathItems.size(); ++i)
            TSCPCombo->addItem(folder, QString(i, QLatin1Char(' ')) + pathItems[i]);
        TSCPCombo->setCurrentIndex(int(pathItems.size()) - 1);
        RemoteParentDirBtn->setEnabled(pathItems.size() > 1);
        RemotePathEdit->hide();
    }
    if (!parser.added.empty()) {
        AddRemoteItems(parser.added);
        parser.added.clear();
    }
    if (!parser.status.isNull()) {
        SetStatus(parser.status);
        parser.status = QString();
    }
    // The path and the rows have not been touched in this case, so the window goes on showing the
    // folder it had. Only the typed text has to go, to uncover the old path again.
    if (parser.stoppedNow) {
        parser.stoppedNow = false;
        RemotePathEdit->hide();
        TSCPCombo->update();
    }
    if (!parser.parseErrors.isEmpty()) {
        pendingParseErrors += parser.parseErrors;
        parser.parseErrors.clear();
    }
}

// Several bad lines lead to one box with the last text, which is the latest state of the parse.
// With onParseErrorBox set, that function gets the text in place of the box.
void TSCPForm::ShowParseErrors()
{
    if (pendingParseErrors.isEmpty())
        return;
    // One box after the command: the box's own loop must not run while the
    // parser is still on the stack.
    const QString text = pendingParseErrors.last();
    // Emptied before the box opens, because its event loop may call this method again, and the
    // same text would then be shown twice.
    pendingParseErrors.clear();
    if (onParseErrorBox)
        onParseErrorBox(text);
    else
        QMessageBox::warning(this, QString::fromLatin1(SCPListingParser::ParseErrorCaption), text);
}

void TSCPForm::ProtocolChanged(Protocol *oldEngine, Protocol *newEngine)
{
    // Done for any engine, not only the current one, as connections of earlier commands may still
    // be changing while a new one runs.
    for (auto &pair : askers)
        if (pair.first == oldEngine)
            pair.first = newEngine;
    if (oldEngine != current)
        return;
    current = newEngine;
    // The kind of server is settled by the first connection and kept for the following ones, whose
    // commands are already built for it.
    if (parser.serverType != SCPServer::Unknown)
        return;
    if (newEngine && newEngine->IsWindowsServer()) {
        parser.serverType = SCPServer::Windows;
        QString stored = profile->scprempath;
        if (stored == QLatin1String("/ ") || stored == QLatin1String("/"))
            stored.clear();
        const QString command = SCPCommands::WindowsInitialList(stored);
        QPointer<TSCPForm> self(this);
        // Connect prepared a Unix command, which a Windows server would not understand. It is
        // exchanged here together with its callback. A stored folder that cannot be quoted for
        // Windows gives a null command, and the plain initial listing is sent in its place.
        if (auto *ssh = dynamic_cast<SSHProtocol *>(newEngine))
            ssh->SetCommand(
                command.isNull() ? ToCString(SCPCommands::WindowsInitialList(QString()), profile)
                                 : ToCString(command, profile),
                [self](SSHProtocol *protocol, const uint8_t *data, int length, bool) {
                    if (self)
                        self->SCPCommandOutput(protocol, data, length);
                },
                SSHWriteCallback(), true);
    } else {
        parser.serverType = SCPServer::Unix;
    }
}

// Has an ended connection freed after the holder has finished reporting it. The timer is not tied
// to the window, so it also runs when the window is gone by then; that is why the holder is
// fetched again and the window is held by a guarded pointer.
void TSCPForm::ReapWhenEnded(Protocol *engine)
{
    SocketHolder *holder = GetSeams().GetSocketHolder ? GetSeams().GetSocketHolder() : nullptr;
    if (!holder || !engine)
        return;
    QPointer<TSCPForm> self(this);
    QTimer::singleShot(0, [engine, self] {
        SocketHolder *h = GetSeams().GetSocketHolder ? GetSeams().GetSocketHolder() : nullptr;
        auto *app = dynamic_cast<AppFormSocketHolder *>(h);
        // The holder may have freed the engine before the timer ran, so the bare pointer is looked
        // up before anything is done with it.
        if (!app || !app->FindByProtocol(engine))
            return;
        // An open socket means that the connection is not over after all, and it is left alone.
        if (auto entry = app->FindByProtocol(engine); entry->sock != platform::INVALID_SOCKET)
            return;
        Reaped owner;
        // Passing the engine to a short-lived owner and letting that owner go makes the holder
        // finish with it. Only then do the two sweeps below find the connection gone and delete
        // its asker.
        h->AttachSCPHandler(engine, &owner);
        h->DetachWindow(&owner);
        if (self)
            FreeEndedAskers(self->askers, h);
        FreeEndedAskers(orphanAskers, h);
    });
}

bool TSCPForm::ConnectionClosed(Protocol *engine, int error)
{
    // The holder finishes the engine once its report is over.
    ReapWhenEnded(engine);
    // The end of a replaced connection needs no more than the cleaning up above; the command now
    // running keeps its busy state and its status.
    if (!engine || engine != current)
        return false;
    SetBusy(false);
    // Cleared before the sort, so that rows added from now on are sorted at once by
    // AddRemoteItems, which puts sorting off only while a command is current.
    current = nullptr;
    SortRemote();
    // An error text from the listing stays in the status line instead of being replaced at the end
    // of the command.
    if (!parser.errorSeen)
        SetStatus(QStringLiteral("Ready."));
    parser.Reset();
    QTimer::singleShot(0, this, [this] { ShowParseErrors(); });
    // The buffer has just been emptied, so what remains of this test is whether output has
    // arrived.
    const bool everCalled = ListingComplete();
    bool close = false;
    if (error != 0) {
        // A first connection that failed without a single piece leaves nothing to show, and the
        // result asks for the window to be closed. With output received, the window stays with
        // what it has.
        if (firstConnection && !everCalled)
            close = true;
        else if (!parser.errorSeen && !everCalled)
            SetStatus(QStringLiteral("Connection failed."));
    }
    firstConnection = false;
    return close;
}

bool TSCPForm::ListingComplete() { return pieces > 0 && parser.Idle(); }

void TSCPForm::PostClose()
{
    // Inside an MDI area the frame has to be closed, which closes the window in it; otherwise the
    // frame would stay empty. The call is queued, because it often comes from a button of the very
    // window that goes away.
    QWidget *target = qobject_cast<QMdiSubWindow *>(parentWidget()) ? parentWidget() : this;
    QMetaObject::invokeMethod(target, "close", Qt::QueuedConnection);
}

int TSCPForm::ShowConnectionClosed(const QString &headline, const QString &reason)
{
    QMessageBox::warning(this, QStringLiteral("Connection closed - Corvantel"), headline + QStringLiteral("\n\n") + reason);
    return 1;
}

QString TSCPForm::BuildListCommand(const QString &path) const
{
    if (parser.serverType == SCPServer::Windows)
        return SCPCommands::WindowsList(path);
    return SCPCommands::UnixList(path, language);
}

// Callers put a name directly behind this, so the path has to end with the separator. Before the
// first answer of the server there are no items, which is why the methods that build commands
// check pathItems first.
QString TSCPForm::GetRemotePath() const
{
    return SCPCommands::RemotePath(pathItems, int(pathItems.size()) - 1, parser.serverType == SCPServer::Windows);
}

QString TSCPForm::GetLocalPath() const { return localModel->rootPath(); }

void TSCPForm::SetLocalPath(const QString &path)
{
    QString folder = QDir(path).absolutePath();
    if (path.isEmpty()) {
        // A new account may have no desktop folder.
        const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        folder = !desktop.isEmpty() && QFileInfo(desktop).isDir() ? desktop : QDir::homePath();
    }
    // The model has to know the folder before an index for it can be asked for. The same call
    // sends rootPathChanged, by which the icon view moves to the new folder.
    localModel->setRootPath(folder);
    LocalListView->setRootIndex(localModel->index(folder));
    TSCPShellCombo->setEditText(folder);
    LocalParentDirBtn->setEnabled(folder != QLatin1String("/"));
    WatchLocalFolder();
}

// Called for each new folder and after each refresh, which is how files created in the meantime
// come to be watched. The old paths are removed first, or the watcher would go on reporting
// folders that are no longer shown.
void TSCPForm::WatchLocalFolder()
{
    if (!localWatcher)
        return;
    const QStringList old = localWatcher->files() + localWatcher->directories();
    // The watcher complains when it is asked to remove an empty list.
    if (!old.isEmpty())
        localWatcher->removePaths(old);
    const QString folder = localModel->rootPath();
    QStringList paths{folder};
    // Watching costs a handle per file: a huge folder has only its first
    // files followed.
    const QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        // The folder itself is the first path, so the loop stops at 2001 entries: the folder and
        // 2000 files in order of name.
        if (paths.size() > 2000)
            break;
        paths << dir.filePath(name);
    }
    localWatcher->addPaths(paths);
}

void TSCPForm::RefreshLocal()
{
    // Showing another root and coming back has the model read the folder
    // anew, sizes and dates included; the nodes, and so the selection, stay.
    const QString folder = localModel->rootPath();
    // Without a root folder there is nothing to come back to after the detour.
    if (folder.isEmpty())
        return;
    localModel->setRootPath(QDir::rootPath());
    localModel->setRootPath(folder);
    LocalListView->setRootIndex(localModel->index(folder));
    WatchLocalFolder();
}

void TSCPForm::ListRemote(const QString &path, const QString &statusText)
{
    const QString command = BuildListCommand(path);
    // A path that cannot be sent leaves everything as it was; the check comes before SetBusy,
    // since no connection would end the busy state again.
    if (command.isNull())
        return;
    SetBusy(true);
    parser.Begin(SCPParseState::CurrentDirectory, false, false);
    SetStatus(statusText);
    RunRemoteCommand(command);
}

// Runs a command that changes something on the server. The state tells what to make of its output:
// Ignore for a new folder, whose row is already in the list, and CurrentDirectory for renaming and
// deleting, after which the folder's fresh listing replaces the rows.
void TSCPForm::RunOperation(const QString &command, const QString &statusText, int32_t state)
{
    if (command.isNull())
        return; // cmd could not take a name literally: nothing is sent
    SetBusy(true);
    parser.Begin(state, true, false);
    SetStatus(statusText);
    RunRemoteCommand(command);
}

void TSCPForm::RemotePathChosen(int index)
{
    if (busy || index < 0 || index >= pathItems.size())
        return;
    // The items up to the chosen one make the path, so picking the second of four goes two levels
    // up.
    ListRemote(SCPCommands::RemotePath(pathItems, index, parser.serverType == SCPServer::Windows),
               QStringLiteral("Getting directory information..."));
}

void TSCPForm::RemoteParentDir()
{
    if (pathItems.size() < 2)
        return;
    // The last item is the folder shown and the one before it its parent. With three items, index
    // 1 is listed.
    RemotePathChosen(int(pathItems.size()) - 2);
}

void TSCPForm::RemotePathEntered(const QString &text)
{
    if (text.isEmpty())
        return;
    if (text == QLatin1String("..")) {
        RemoteParentDir();
        return;
    }
    const bool windows = parser.serverType == SCPServer::Windows;
    // Text that does not start at the root, or at a home folder on Unix, is taken as a folder
    // below the one shown: "logs" typed in /var/ lists /var/logs.
    const bool absolute = windows ? text.startsWith(QLatin1Char('\\'))
                                  : text.startsWith(QLatin1Char('/')) || text.startsWith(QLatin1Char('~'));
    ListRemote(absolute ? text : GetRemotePath() + text, QStringLiteral("Getting directory information..."));
}

void TSCPForm::Refresh()
{
    if (!pathItems.isEmpty())
        ListRemote(GetRemotePath(), QStringLiteral("Refreshing..."));
}

void TSCPForm::RemoteNewFolder()
{
    if (!profile || pathItems.isEmpty())
        return;
    const QString command = parser.serverType == SCPServer::Windows
                                ? SCPCommands::WindowsNewFolder(GetRemotePath())
                                : SCPCommands::UnixNewFolder(GetRemotePath());
    if (command.isNull())
        return;
    scpfileentry entry;
    entry.remotename = entry.localname = QStringLiteral("New Folder");
    entry.isfolder = true;
    entry.modified = ToDateTimeValue(QDate::currentDate(), QTime::currentTime().hour(), QTime::currentTime().minute());
    // The vector holds a copy, since AddRemoteItems moves the entries out of it, and the name is
    // still needed below to find the row.
    std::vector<scpfileentry> one{entry};
    AddRemoteItems(one);
    // The row is shown before the server has answered. This command does not list the folder
    // again, so without the row added above the new folder would not appear until the next
    // refresh.
    RunOperation(command, QStringLiteral("Creating directory..."), SCPParseState::Ignore);
    if (SCPRemoteItem *item = FindRemoteItem(entry.remotename)) {
        RemoteListView->setCurrentItem(item);
        editingCaption = true;
        // The caption opens for editing right away, and a name typed there goes the usual way of a
        // rename, from "New Folder" to the new name.
        ShownView(false)->edit(RemoteListView->indexFromItem(item, 0));
    }
}

void TSCPForm::RemoteItemEdited(QTreeWidgetItem *item, int column)
{
    // Only a change of the name column after an edit begun by the user is a rename. Setting icons,
    // dates or texts from code sends the same signal and is stopped here.
    if (fillingRemote || !editingCaption || column != 0)
        return;
    editingCaption = false;
    auto *row = static_cast<SCPRemoteItem *>(item);
    RemoteRename(row, row->text(0));
}

void TSCPForm::RemoteRename(SCPRemoteItem *item, const QString &newName)
{
    if (!item)
        return;
    // The entry keeps the name known to the server, while the row already shows the typed text, so
    // both names are at hand here.
    const QString oldName = item->entry.remotename;
    const auto restore = [&] {
        // Putting the old text back changes the item once more; the flag keeps that from being
        // read as another rename.
        fillingRemote = true;
        item->setText(0, oldName);
        fillingRemote = false;
    };
    if (newName == oldName || newName.isEmpty()) {
        restore();
        return;
    }
    // Compared with the rows shown and with the case of letters, so "Notes" and "notes" count as
    // two names here.
    for (SCPRemoteItem *other : RemoteItems())
        if (other != item && other->text(0) == newName) {
            SetStatus(QStringLiteral("A file or directory already exists with that name."));
            restore();
            return;
        }
    const QString command = parser.serverType == SCPServer::Windows
                                ? SCPCommands::WindowsRename(GetRemotePath(), oldName, newName)
                                : SCPCommands::UnixRename(GetRemotePath(), oldName, newName, language);
    if (command.isNull()) {
        restore();
        return;
    }
    // The entry itself is not changed. The command ends with a new listing, which clears the list,
    // and the item pointer is not valid after that.
    RunOperation(command, QStringLiteral("Renaming file..."), SCPParseState::CurrentDirectory);
}

void TSCPForm::RemoteDelete(bool confirm)
{
    QStringList names, captions;
    // The names for the command come from the entries and those for the question from the
    // captions.
    for (QTreeWidgetItem *item : RemoteListView->selectedItems()) {
        names << static_cast<SCPRemoteItem *>(item)->entry.remotename;
        captions << item->text(0);
    }
    if (names.isEmpty() || pathItems.isEmpty())
        return;
    if (confirm) {
        int answer;
        // The function askDelete, when set, answers in place of the dialog; both give the same
        // kind of result, and anything other than Yes ends the deletion.
        if (askDelete) {
            answer = askDelete(captions);
        } else {
            TSCPDeleteConfirmForm dialog(this, captions);
            answer = dialog.exec();
        }
        if (answer != ReplaceResult::Yes)
            return;
    }
    const QString command = parser.serverType == SCPServer::Windows
                                ? SCPCommands::WindowsDelete(GetRemotePath(), names)
                                : SCPCommands::UnixDelete(GetRemotePath(), names, language);
    RunOperation(command, QStringLiteral("Refreshing..."), SCPParseState::CurrentDirectory);
}

// ---------------------------------------------------------------- the remote list

const TSCPForm::TypeInfo &TSCPForm::GetFileTypeInfo(const scpfileentry &entry)
{
    // The key stands for a kind of file: "Photo.JPG" gives ".jpg", a link of that name
    // "link:.jpg", a name without a dot the empty key. The first entry with a key has its icon and
    // type looked up, and the later ones take the stored result, as a folder may hold thousands of
    // files of few kinds.
    QString key;
    if (entry.isfolder)
        key = QStringLiteral("dir");
    else if (entry.isdevice || entry.ischardevice)
        key = QStringLiteral("dev");
    else {
        const qsizetype dot = entry.remotename.lastIndexOf(QLatin1Char('.'));
        key = dot < 0 ? QString() : entry.remotename.mid(dot).toLower();
    }
    if (entry.islink)
        key.prepend(QStringLiteral("link:"));
    for (const auto &[cached, info] : typeCache)
        if (cached == key)
            return info;
    // The result is a reference into this vector, and growing it moves the elements. A caller may
    // therefore use the reference only until the next call that adds a kind.
    if (typeCache.capacity() == typeCache.size())
        typeCache.reserve(typeCache.size() + 64);
    static const QMimeDatabase mimes;
    static const QFileIconProvider icons;
    TypeInfo info;
    if (entry.isfolder) {
        info.icon = icons.icon(QFileIconProvider::Folder);
        info.typeName = mimes.mimeTypeForName(QStringLiteral("inode/directory")).comment();
    } else if (entry.isdevice || entry.ischardevice) {
        info.icon = icons.icon(QFileIconProvider::Drive);
        info.typeName = mimes.mimeTypeForName(entry.ischardevice ? QStringLiteral("inode/chardevice")
                                                                 : QStringLiteral("inode/blockdevice"))
                            .comment();
    } else {
        // Goes by the name alone, since the file lies on the server and its content cannot be
        // looked at.
        const QMimeType type = mimes.mimeTypeForFile(entry.remotename, QMimeDatabase::MatchExtension);
        info.icon = QIcon::fromTheme(type.iconName(), icons.icon(QFileIconProvider::File));
        info.typeName = type.comment();
    }
    // A link keeps the icon of what its name suggests, while the type column says that it is a
    // link.
    if (entry.islink)
        info.typeName = mimes.mimeTypeForName(QStringLiteral("inode/symlink")).comment();
    typeCache.emplace_back(key, info);
    return typeCache.back().second;
}

void TSCPForm::FillRemoteRow(SCPRemoteItem *item)
{
    const scpfileentry &entry = item->entry;
    const TypeInfo &info = GetFileTypeInfo(entry);
    item->setText(0, entry.remotename);
    item->setIcon(0, info.icon);
    // The list has no edit triggers, so this flag alone does not open an editor; it allows the
    // explicit calls made for F2, the menu and a new folder.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    item->setText(1, entry.isfolder ? QString() : FormatSizeKB(entry.size, SizeSeparator()));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    item->setText(2, info.typeName);
    // Most entries of a folder share a minute with the one before.
    if (entry.modified != lastDateValue || lastDateText.isNull()) {
        lastDateValue = entry.modified;
        lastDateText = ListDateText(FromDateTimeValue(entry.modified));
    }
    item->setText(3, lastDateText);
    if (entry.renamed)
        item->setToolTip(0, PlainToolTip(QStringLiteral("Original filename '%1'").arg(entry.remotename)));
}

// Empties the entries given: each is moved into its row, so the caller must not read them
// afterwards. The rows are filled before they join the list and so send no change signals.
void TSCPForm::AddRemoteItems(std::vector<scpfileentry> &entries)
{
    QList<QTreeWidgetItem *> rows;
    rows.reserve(qsizetype(entries.size()));
    for (scpfileentry &entry : entries) {
        if (entry.remotename == QLatin1String(".") || entry.remotename == QLatin1String(".."))
            continue;
        auto *item = new SCPRemoteItem(std::move(entry));
        FillRemoteRow(item);
        rows << item;
    }
    // One batch per piece. While a listing arrives the rows are not sorted
    // (sorting a large folder once per piece would cost more than the
    // listing); its end sorts them once.
    fillingRemote = true;
    RemoteListView->setSortingEnabled(false);
    RemoteListView->addTopLevelItems(rows);
    // With a command running, ConnectionClosed does the sorting. Rows added at other times, such
    // as an uploaded file, have to be put in their place here.
    if (!current)
        SortRemote();
    fillingRemote = false;
}

void TSCPForm::SortRemote()
{
    // Read from the header, so that the column and direction chosen by the user survive the time
    // in which sorting is switched off.
    const int column = RemoteListView->header()->sortIndicatorSection();
    const Qt::SortOrder order = RemoteListView->header()->sortIndicatorOrder();
    RemoteListView->setSortingEnabled(true);
    RemoteListView->sortByColumn(column, order);
}

std::vector<SCPRemoteItem *> TSCPForm::RemoteItems() const
{
    std::vector<SCPRemoteItem *> items;
    for (int i = 0; i < RemoteListView->topLevelItemCount(); ++i)
        items.push_back(static_cast<SCPRemoteItem *>(RemoteListView->topLevelItem(i)));
    return items;
}

// Searches by the server's own name with the case of letters, not by the caption, which may differ
// while it is being edited.
SCPRemoteItem *TSCPForm::FindRemoteItem(const QString &remoteName) const
{
    for (SCPRemoteItem *item : RemoteItems())
        if (item->entry.remotename == remoteName)
            return item;
    return nullptr;
}

void TSCPForm::SetRemoteSort(int column, Qt::SortOrder order) { RemoteListView->sortByColumn(column, order); }

QString TSCPForm::StatusText() const { return StatusBar1->currentMessage(); }

void TSCPForm::SetStatus(const QString &text) { StatusBar1->showMessage(text); }

void TSCPForm::SetBusy(bool isBusy)
{
    // Kept apart from a waiting drop, so that the end of a command does not free the window while
    // a folder's listing for a drop is still under way.
    commandBusy = isBusy;
    ShowBusy();
}

void TSCPForm::ShowBusy()
{
    // A drop waiting for its folder's listing keeps the window busy as a
    // command does.
    const bool isBusy = commandBusy || dropListing;
    busy = isBusy;
    for (QWidget *w : std::initializer_list<QWidget *>{RemoteListView, TSCPCombo, RemoteNewDirBtn, RemoteParentDirBtn,
                                                       TransferRemToLocBtn}) {
        if (isBusy)
            w->setCursor(Qt::WaitCursor);
        else
            w->unsetCursor();
    }
    // While busy, nothing can be dropped on the remote side, as the folder shown may be about to
    // change.
    if (isBusy)
        RevokeDropTarget();
    else
        RegisterDropTarget();
}

void TSCPForm::RegisterDropTarget()
{
    dropRegistered = true;
    RemoteListView->setAcceptDrops(true);
    RemoteListView->viewport()->setAcceptDrops(true);
    RemoteIconView->setAcceptDrops(true);
    RemoteIconView->viewport()->setAcceptDrops(true);
}

void TSCPForm::RevokeDropTarget()
{
    // DropOnRemote asks this flag as well, so a drag already over the list is turned away too.
    dropRegistered = false;
    RemoteListView->viewport()->setAcceptDrops(false);
    RemoteIconView->viewport()->setAcceptDrops(false);
}

SCPRemoteItem *RemoteFolderAt(QTreeWidget *list, const QPoint &viewportPoint)
{
    // The point has to be in the viewport's coordinates, as a drop event gives it. A file or an
    // empty place gives null, and the drop then goes into the folder shown.
    auto *item = static_cast<SCPRemoteItem *>(list->itemAt(viewportPoint));
    return item && item->entry.isfolder ? item : nullptr;
}

// ---------------------------------------------------------------- transfers

int TSCPForm::AskReplace(TSCPFileReplaceForm *dialog, bool &overwriteAll)
{
    // "Yes to all" holds for the files of this transfer only. The check box holds for good, and it
    // counts with any answer but Cancel: ticked together with No, it skips this file and lets the
    // remaining ones through without a question.
    const int answer = askReplace ? askReplace(dialog) : dialog->exec();
    if (answer == ReplaceResult::YesToAll) {
        overwriteAll = true;
    } else if (answer != ReplaceResult::Cancel && dialog->FileOverwriteCheck->isChecked()) {
        // Stored at once: no later transfer asks again.
        overwriteAll = true;
        SetGlobalFlag(GlobalFlag::AlwaysOverwrite, true);
    }
    return answer;
}

namespace {

// A file of this name in the folder, compared as Windows would.
QFileInfo FindLocalFile(const QString &folder, const QString &name)
{
    // Walks the whole folder instead of asking for the name, so that "README.txt" is found for
    // "readme.txt". An empty result reports that it does not exist, which is what the caller
    // tests.
    const QFileInfoList list = QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                                          QDir::System);
    for (const QFileInfo &info : list)
        if (info.fileName().compare(name, Qt::CaseInsensitive) == 0)
            return info;
    return QFileInfo();
}

} // namespace

void TSCPForm::DownloadSelected(bool openAfter, const QString &openWith, const QString &subfolder)
{
    SCPHandler *engine = GetSeams().GetEngine ? GetSeams().GetEngine() : nullptr;
    const QList<QTreeWidgetItem *> selected = RemoteListView->selectedItems();
    if (selected.isEmpty()) {
        SetStatus(QStringLiteral("No files are selected for transfer."));
        return;
    }
    if (!engine || !profile)
        return;
    // A file that is fetched only to be opened is never asked about.
    bool overwriteAll = TestGlobalFlag(GlobalFlag::AlwaysOverwrite) || openAfter;
    // One dialog serves all the files, so its details, pictures and check box are set again for
    // each question.
    TSCPFileReplaceForm dialog(this);
    // A drop on a local subfolder writes there: that is the folder to check.
    QString destination = GetLocalPath();
    if (!subfolder.isEmpty())
        destination = QDir(destination).filePath(subfolder);
    static const QFileIconProvider icons;
    for (QTreeWidgetItem *row : selected) {
        auto *item = static_cast<SCPRemoteItem *>(row);
        const scpfileentry &entry = item->entry;
        // The row for the parent folder, if selected along with others, is not something to fetch.
        if (entry.remotename == QLatin1String(".."))
            continue;
        if (!overwriteAll) {
            const QFileInfo existing = FindLocalFile(destination, entry.localname);
            if (existing.exists()) {
                dialog.SetDetails(entry.localname, ListDateText(existing.lastModified()), selected.size() > 1,
                                  item->text(3), int64_t(entry.size), existing.size());
                dialog.ExistingImage->setPixmap(icons.icon(existing).pixmap(32, 32));
                dialog.NewImage->setPixmap(item->icon(0).pixmap(32, 32));
                dialog.FileOverwriteCheck->setChecked(false);
                const int answer = AskReplace(&dialog, overwriteAll);
                // Cancel leaves the method at once, whereas No passes over this one file.
                if (answer == ReplaceResult::Cancel)
                    return;
                if (answer == ReplaceResult::No)
                    continue;
            }
        }
        SCPRequest download = SCPRequest::Download(profile, GetRemotePath() + entry.remotename, destination);
        download.size = entry.size;
        download.openafter = openAfter;
        download.openwith = openWith;
        engine->AddTransfer(download);
        // Rows handed to the engine lose their selection, so what is still selected was not taken.
        // The loop runs over its own list of rows and is not disturbed by this.
        item->setSelected(false);
    }
    engine->StartTransfers();
}

QStringList TSCPForm::LocalSelection() const
{
    QStringList paths;
    for (const QModelIndex &index : LocalListView->selectionModel()->selectedRows(0))
        paths << localModel->filePath(index);
    return paths;
}

// Gives copies, because the replace questions run an event loop in which the shown list may be
// cleared and filled again.
std::vector<scpfileentry> TSCPForm::ShownEntries() const
{
    std::vector<scpfileentry> entries;
    for (SCPRemoteItem *item : RemoteItems())
        entries.push_back(item->entry);
    return entries;
}

void TSCPForm::UploadSelected()
{
    SCPHandler *engine = GetSeams().GetEngine ? GetSeams().GetEngine() : nullptr;
    const QModelIndexList rows = LocalListView->selectionModel()->selectedRows(0);
    if (rows.isEmpty()) {
        SetStatus(QStringLiteral("No files are selected for transfer."));
        return;
    }
    if (!engine || !profile)
        return;
    bool overwriteAll = TestGlobalFlag(GlobalFlag::AlwaysOverwrite);
    // The paths are collected before the first row is deselected, since the selection shrinks as
    // the loop goes on.
    const QStringList paths = LocalSelection();
    const QString destination = GetRemotePath();
    const std::vector<scpfileentry> listed = ShownEntries();
    for (const QString &path : paths) {
        const QFileInfo info(path);
        // False is the answer Cancel and ends the whole upload, other than in UploadDropped, which
        // goes on with the next file.
        if (!UploadDroppedFile(paths.size() > 1, overwriteAll, destination, listed, info.fileName(),
                               info.absolutePath()))
            return;
        LocalListView->selectionModel()->select(localModel->index(path),
                                                QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    }
    engine->StartTransfers();
}

// Asks about one file if the listed entries already hold its name, and hands it to the engine.
// False means Cancel and nothing else: a file that was declined or could not be sent also gives
// true, so that the caller goes on with the next.
bool TSCPForm::UploadDroppedFile(bool several, bool &overwriteAll, const QString &destination,
                                 const std::vector<scpfileentry> &listed, const QString &name, const QString &folder)
{
    SCPHandler *engine = GetSeams().GetEngine ? GetSeams().GetEngine() : nullptr;
    if (!engine || !profile || name == QLatin1String(".."))
        return true;
    const QString path = QDir(folder).filePath(name);
    if (!overwriteAll) {
        // The host gets the local name unescaped ("x%3Cy%3E" arrives as
        // "x<y>", "a%41" as "aA"): the entry replaced is the one listed
        // under that name, whatever the local name looks like.
        const QString sent = SCPHandler::UnescapeLocalName(name);
        for (const scpfileentry &entry : listed) {
            // Compared without regard to case on every kind of server, so on a Unix host "a.txt"
            // is asked about even when only "A.TXT" is there. One question too many is the price
            // of not replacing a file unasked on Windows.
            if (entry.remotename.compare(sent, Qt::CaseInsensitive) != 0)
                continue;
            const QFileInfo local(path);
            TSCPFileReplaceForm dialog(this);
            // The file the folder holds, as the host names it and the list
            // shows it.
            dialog.SetDetails(entry.remotename, ListDateText(FromDateTimeValue(entry.modified)), several,
                              ListDateText(local.lastModified()), local.size(), int64_t(entry.size));
            dialog.ExistingImage->setPixmap(GetFileTypeInfo(entry).icon.pixmap(32, 32));
            dialog.NewImage->setPixmap(QFileIconProvider().icon(local).pixmap(32, 32));
            const int answer = AskReplace(&dialog, overwriteAll);
            if (answer == ReplaceResult::Cancel)
                return false;
            if (answer == ReplaceResult::No)
                return true;
            // The first match has been answered with yes; further entries that differ only in case
            // would ask about the same file again.
            break;
        }
    }
    engine->AddTransfer(SCPRequest::Upload(profile, path, destination));
    return true;
}

// Takes one of three ways. Without a folder row the files go into the folder shown, whose entries
// are known. If files are always replaced, no entries are needed. Otherwise the target folder is
// listed first, and the upload waits for DropListingEnded.
void TSCPForm::DropLocalFiles(const QStringList &paths, SCPRemoteItem *target)
{
    // One drop at a time: the drop target is away while one waits.
    SCPHandler *engine = GetSeams().GetEngine ? GetSeams().GetEngine() : nullptr;
    if (!engine || !profile || dropListing)
        return;
    if (!target) {
        UploadDropped(paths, GetRemotePath(), ShownEntries());
        return;
    }
    // The separator at the end makes this comparable with the path the server reports, which
    // FolderListing checks before it trusts the entries.
    const QString destination =
        GetRemotePath() + target->entry.remotename +
        (parser.serverType == SCPServer::Windows ? QStringLiteral("\\") : QStringLiteral("/"));
    // Nothing will be asked: the folder's entries do not matter.
    if (TestGlobalFlag(GlobalFlag::AlwaysOverwrite)) {
        UploadDropped(paths, destination, {});
        return;
    }
    const QString command = BuildListCommand(destination);
    auto listing = std::make_unique<FolderListing>(this, destination, paths);
    // If the start fails, the listing is still a local object and is freed on return; the window
    // never becomes busy.
    if (command.isNull() || !listing->Start(command)) {
        SetStatus(DropNotListedText.arg(destination));
        return;
    }
    dropListing = std::move(listing);
    // Called after the listing has been stored, because the busy state is worked out from
    // dropListing.
    ShowBusy();
    SetStatus(QStringLiteral("Getting directory information..."));
}

void TSCPForm::DropListingOutput(Protocol *protocol, const uint8_t *data, int length)
{
    // The output arrives at the window, since the command's callback calls a window method, and is
    // passed on to the listing, which checks that it comes from its own engine.
    if (dropListing)
        dropListing->Output(protocol, data, length);
}

void TSCPForm::DropListingEnded()
{
    // The call comes from a timer, so the listing it was meant for may be gone, or a new one may
    // have taken its place and still be running.
    if (!dropListing || dropListing->Running())
        return;
    ShowParseErrors();
    if (dropListing->Listed()) {
        // A command of the window that is still running keeps its own status text.
        if (!current)
            SetStatus(QStringLiteral("Ready."));
        // The listing stays (the window busy) while its questions are open.
        const QStringList paths = dropListing->paths;
        const QString destination = dropListing->destination;
        // Taken out of the listing before the questions start, so that the upload does not depend
        // on the listing while their event loop runs.
        const std::vector<scpfileentry> listed = std::move(dropListing->entries);
        UploadDropped(paths, destination, listed);
    } else {
        // Whether a file would be replaced there is not known: nothing goes.
        SetStatus(DropNotListedText.arg(dropListing->destination));
    }
    // Only now is the window free again: the listing is let go first, and the busy state is then
    // worked out without it.
    dropListing.reset();
    ShowBusy();
}

void TSCPForm::UploadDropped(const QStringList &paths, const QString &destination,
                             const std::vector<scpfileentry> &listed)
{
    SCPHandler *engine = GetSeams().GetEngine ? GetSeams().GetEngine() : nullptr;
    bool overwriteAll = TestGlobalFlag(GlobalFlag::AlwaysOverwrite);
    for (const QString &path : paths) {
        // Splits at the last slash: "/home/a/b.txt" gives the name "b.txt" and the folder
        // "/home/a". For "/b.txt" the slash is at 0 and the part before it would be empty, so the
        // root is given.
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        // Cancel skips only this file.
        UploadDroppedFile(paths.size() > 1, overwriteAll, destination, listed, path.mid(slash + 1),
                          slash <= 0 ? QStringLiteral("/") : path.left(slash));
    }
    if (engine)
        engine->StartTransfers();
}

// Brings the list up to date after an upload without asking the server. Every open window gets the
// report, and only those that show the target folder on the same host act on it.
void TSCPForm::UploadFinished(const scptransfer *transfer)
{
    if (!transfer || !profile || !transfer->profile || transfer->remotedir != GetRemotePath() ||
        transfer->profile->host != profile->host)
        return;
    const QDateTime now = QDateTime::currentDateTime();
    const double stamp = ToDateTimeValue(now.date(), now.time().hour(), now.time().minute());
    // An upload's name is the local one; the host got it unescaped.
    const QString sent = SCPHandler::UnescapeLocalName(transfer->remotename);
    for (SCPRemoteItem *item : RemoteItems())
        if (item->entry.remotename.compare(sent, Qt::CaseInsensitive) == 0) {
            // A folder's row shows nothing that the upload has changed, so it is left as it is,
            // and no second row is added for it either.
            if (!item->entry.isfolder) {
                item->entry.size = transfer->filesize;
                item->entry.modified = stamp;
                // The row shows the file as it is now.
                FillRemoteRow(item);
            }
            return;
        }
    scpfileentry entry;
    entry.remotename = sent;
    entry.localname = SCPHandler::EscapeLocalName(entry.remotename);
    entry.renamed = entry.localname != entry.remotename;
    // A transfer that opened more than one file was a folder, even if it was not marked as one.
    // Folders carry no size.
    entry.isfolder = transfer->isfolder || transfer->filesopened > 1;
    entry.size = entry.isfolder ? 0 : transfer->totalsize;
    entry.modified = stamp;
    std::vector<scpfileentry> one{entry};
    AddRemoteItems(one);
}

// ---------------------------------------------------------------- Open With

std::vector<TSCPForm::OpenWithApp> TSCPForm::ApplicationsFor(const QString &fileName)
{
    static const QMimeDatabase mimes;
    const QMimeType type = mimes.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    // Programs may be registered under an older name of the type, so its aliases are looked up
    // along with it.
    QStringList names{type.name()};
    names += type.aliases();
    QStringList ids;
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME", QDir::homePath() + QStringLiteral("/.config"));
    ids += ListedApplications(config + QStringLiteral("/mimeapps.list"), QStringLiteral("Added Associations"), names);
    const QStringList folders = DataFolders();
    for (const QString &folder : folders) {
        const QString apps = folder + QStringLiteral("/applications/");
        ids += ListedApplications(apps + QStringLiteral("mimeapps.list"), QStringLiteral("Added Associations"), names);
        ids += ListedApplications(apps + QStringLiteral("mimeinfo.cache"), QStringLiteral("MIME Cache"), names);
    }
    // Keeps the first place of each id, so the user's own choices, which are read first, stay at
    // the top of the menu.
    ids.removeDuplicates();
    std::vector<OpenWithApp> found;
    for (const QString &id : ids) {
        // The first folder that has the entry decides, and the search stops there even if that
        // entry is hidden. In this way a hidden entry in the user's folder takes a system program
        // out of the menu.
        for (const QString &folder : folders) {
            QFile file(folder + QStringLiteral("/applications/") + id);
            if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
                continue;
            OpenWithApp app;
            QString exec, icon;
            bool hidden = false, inEntry = false;
            while (!file.atEnd()) {
                const QString line = QString::fromUtf8(file.readLine()).trimmed();
                if (line.startsWith(QLatin1Char('['))) {
                    // An entry file may have further groups for extra actions with names and
                    // commands of their own; only the main group describes the program.
                    inEntry = line == QLatin1String("[Desktop Entry]");
                    continue;
                }
                if (!inEntry)
                    continue;
                if (line.startsWith(QLatin1String("Name=")))
                    app.name = line.mid(5);
                else if (line.startsWith(QLatin1String("Exec=")))
                    exec = line.mid(5);
                else if (line.startsWith(QLatin1String("Icon=")))
                    icon = line.mid(5);
                else if (line == QLatin1String("NoDisplay=true") || line == QLatin1String("Hidden=true"))
                    hidden = true;
                else if (line == QLatin1String("Terminal=true"))
                    hidden = true; // started without a terminal it ends at once, showing nothing
            }
            app.command = CommandFromExec(exec);
            if (!hidden && !app.command.isEmpty()) {
                // Without a name the id stands in, cut at its last dot: "my.editor.desktop" gives
                // "my.editor".
                if (app.name.isEmpty())
                    app.name = QFileInfo(id).completeBaseName();
                app.icon = QIcon::fromTheme(icon);
                found.push_back(app);
            }
            break;
        }
    }
    return found;
}

// The extension comes with its dot, or is empty. A made-up name such as "file.txt" is enough to
// find the type, since only the extension is looked at. The result tells ShowPopup whether to show
// the submenu.
bool TSCPForm::BuildOpenWithMenu(const QString &extension)
{
    OpenWithSubmenu->clear();
    OpenWithCommands.clear();
    const auto apps = ApplicationsFor(QStringLiteral("file") + extension);
    for (const OpenWithApp &app : apps) {
        // The tag is the position in OpenWithCommands. Menu and commands are cleared and filled
        // together, so that a tag always belongs to the menu now shown.
        const int tag = int(OpenWithCommands.size());
        OpenWithCommands << app.command;
        QAction *action = OpenWithSubmenu->addAction(app.icon, app.name);
        connect(action, &QAction::triggered, this, [this, tag] { OpenWithItemClick(tag); });
    }
    return !apps.empty();
}

void TSCPForm::OpenWithItemClick(int tag)
{
    if (tag < 0 || tag >= OpenWithCommands.size())
        return;
    const QString command = OpenWithCommands[tag];
    if (!LocalActive()) {
        // A remote file has to be fetched first; the command travels with the transfer and is used
        // when the file has arrived.
        DownloadSelected(true, command);
        return;
    }
    for (const QString &path : LocalSelection()) {
        if (QFileInfo(path).isDir())
            continue;
        if (!OpenWithCommand(command, path)) {
            QMessageBox::warning(this, QStringLiteral("Error opening file - Corvantel"),
                                 QStringLiteral("Error 2 occurred while opening '") + path + QStringLiteral("'."));
            return;
        }
        // Only files that were opened lose their selection, so after an error the failed one and
        // the rest are still selected.
        LocalListView->selectionModel()->select(localModel->index(path),
                                                QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    }
}

// For the remote side the wish to choose a program makes no difference: the files are fetched and
// then opened. On the local side each selected file is opened in turn, and an error or a cancelled
// choice ends the loop.
void TSCPForm::OpenSelected(bool chooseProgram)
{
    if (!LocalActive()) {
        DownloadSelected(true, QString());
        return;
    }
    for (const QString &path : LocalSelection()) {
        if (!chooseProgram) {
            if (QString why; !OpenWithDesktop(QUrl::fromLocalFile(path), why)) {
                QMessageBox::warning(this, QStringLiteral("Error opening file - Corvantel"),
                                     QStringLiteral("Error 31 occurred while opening '") + path +
                                         QStringLiteral("'.\n\n") + why);
                return;
            }
            continue;
        }
        const auto apps = ApplicationsFor(QFileInfo(path).fileName());
        QStringList names;
        for (const OpenWithApp &app : apps)
            names << app.name;
        if (names.isEmpty())
            continue;
        QInputDialog choose(this);
        choose.setWindowTitle(QStringLiteral("Open With"));
        choose.setComboBoxItems(names);
        choose.setComboBoxEditable(false);
        choose.setTextValue(names.first());
        choose.setLabelText(QFileInfo(path).fileName());
        // The file's name as it stands, never read as markup.
        if (auto *label = choose.findChild<QLabel *>())
            SetPlainLine(label, QFileInfo(path).fileName());
        if (choose.exec() != QDialog::Accepted)
            return;
        const qsizetype chosen = names.indexOf(choose.textValue());
        if (chosen < 0)
            return;
        OpenWithCommand(apps[size_t(chosen)].command, path);
        LocalListView->selectionModel()->select(localModel->index(path),
                                                QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    }
}

// ---------------------------------------------------------------- popup and views

QWidget *TSCPForm::ActiveList() const { return LocalActive() ? static_cast<QWidget *>(LocalListView) : RemoteListView; }

bool TSCPForm::LocalActive() const
{
    // The window's own focusWidget is asked, which remembers the last focused child even while a
    // menu is open. Anything that is not one of the two local views, a button for instance, counts
    // as the remote side.
    QWidget *focus = focusWidget();
    return focus && (focus == LocalListView || focus == LocalIconView);
}

QAbstractItemView *TSCPForm::ShownView(bool local) const
{
    QListView *icons = local ? LocalIconView : RemoteIconView;
    // Asks for the explicit hiding and not for visibility, so the answer is right as well before
    // the window has been shown.
    if (!icons->isHidden())
        return icons;
    return local ? static_cast<QAbstractItemView *>(LocalListView) : RemoteListView;
}

bool TSCPForm::AutoArrange(QWidget *list) const
{
    return (list == LocalListView ? LocalIconView : RemoteIconView)->property(AutoArrangeProperty).toBool();
}

void TSCPForm::SetAutoArrange(QWidget *list, bool on)
{
    QListView *icons = list == LocalListView ? LocalIconView : RemoteIconView;
    icons->setProperty(AutoArrangeProperty, on);
    // Off, icons may be dragged to a place of their own; on, they are laid
    // out in order, now and after every change.
    icons->setMovement(on ? QListView::Static : QListView::Free);
    if (on)
        icons->doItemsLayout();
}

void TSCPForm::ShowPopup(QWidget *list, const QPoint &at)
{
    // The actions of the menu find their side through LocalActive, so the focus has to be on the
    // right pane before one of them can run.
    list->setFocus();
    ListGroupPopup->clear();
    const bool local = list == LocalListView;
    const int count = local ? int(LocalListView->selectionModel()->selectedRows(0).size())
                            : int(RemoteListView->selectedItems().size());
    QAction *transfer = ListGroupPopup->addAction(QStringLiteral("&Transfer"), this, [this] { Transfer(); });
    ListGroupPopup->setDefaultAction(transfer);
    QAction *open = ListGroupPopup->addAction(QStringLiteral("&Open"), this, [this] { OpenSelected(false); });
    QAction *openWith =
        ListGroupPopup->addAction(QStringLiteral("Open &With..."), this, [this] { OpenSelected(true); });
    QAction *submenu = ListGroupPopup->addMenu(OpenWithSubmenu);
    ListGroupPopup->addSeparator();
    ListGroupPopup->addAction(QStringLiteral("R&efresh"), this, [this, local] {
        if (local)
            SetLocalPath(GetLocalPath());
        else
            Refresh();
    });
    QAction *rename = ListGroupPopup->addAction(QStringLiteral("Rena&me"), this, [this, local] {
        if (local) {
            ShownView(true)->edit(LocalListView->currentIndex());
        } else if (QTreeWidgetItem *item = RemoteListView->currentItem()) {
            editingCaption = true;
            ShownView(false)->edit(RemoteListView->indexFromItem(item, 0));
        }
    });
    QAction *remove = ListGroupPopup->addAction(QStringLiteral("&Delete"), this, [this, local] {
        if (local)
            LocalDelete();
        else
            RemoteDelete();
    });
    ListGroupPopup->addAction(QStringLiteral("&New Folder"), this, [this, local] {
        if (local)
            LocalNewFolder();
        else
            RemoteNewFolder();
    });
    QMenu *view = ListGroupPopup->addMenu(QStringLiteral("&View"));
    const QStringList viewNames{QStringLiteral("Lar&ge Icons"), QStringLiteral("S&mall Icons"), QStringLiteral("&List"),
                                QStringLiteral("&Details")};
    for (int i = 0; i < 4; ++i) {
        QAction *a = view->addAction(viewNames[i], this, [this, list, i] { SetViewStyle(list, i); });
        a->setCheckable(true);
        a->setChecked(ViewStyle(list) == i);
    }
    QMenu *arrange = ListGroupPopup->addMenu(QStringLiteral("Arrange &Icons"));
    const QStringList arrangeNames{QStringLiteral("by &Name"), QStringLiteral("by &Type"), QStringLiteral("by Si&ze"),
                                   QStringLiteral("by &Date")};
    // The menu has type before size, while the lists have size in column 1 and type in column 2;
    // this table translates from one order to the other.
    const int columns[] = {0, 2, 1, 3};
    for (int i = 0; i < 4; ++i)
        arrange->addAction(arrangeNames[i], this, [this, local, column = columns[i]] {
            if (local)
                LocalListView->sortByColumn(column, Qt::AscendingOrder);
            else
                SetRemoteSort(column, Qt::AscendingOrder);
        });
    QAction *autoArrange = arrange->addAction(QStringLiteral("&Auto Arrange"), this,
                                              [this, list](bool on) { SetAutoArrange(list, on); });
    autoArrange->setCheckable(true);
    autoArrange->setChecked(AutoArrange(list));

    transfer->setEnabled(count > 0);
    open->setEnabled(count > 0);
    remove->setEnabled(count > 0);
    rename->setEnabled(count == 1);
    bool listed = false;
    // With exactly one item its extension decides: programs known for it appear in the submenu,
    // otherwise the plain entry is shown. With none or several items both are hidden.
    if (count == 1) {
        QString name;
        if (local)
            name = QFileInfo(LocalSelection().value(0)).fileName();
        else
            name = static_cast<SCPRemoteItem *>(RemoteListView->selectedItems().first())->entry.remotename;
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        listed = BuildOpenWithMenu(dot < 0 ? QString() : name.mid(dot));
        openWith->setVisible(!listed);
        submenu->setVisible(listed);
    } else {
        openWith->setVisible(false);
        submenu->setVisible(false);
    }
    ListGroupPopup->popup(list->mapToGlobal(at));
}

void TSCPForm::Transfer()
{
    if (LocalActive())
        UploadSelected();
    else
        DownloadSelected(false, QString());
}

void TSCPForm::LocalDelete()
{
    const QStringList paths = LocalSelection();
    if (paths.isEmpty())
        return;
    const QString text = paths.size() == 1
                             ? QStringLiteral("Are you sure you want to move '%1' to the trash?").arg(paths.first())
                             : QStringLiteral("Are you sure you want to move these %1 items to the trash?").arg(paths.size());
    if (QMessageBox::question(this, QStringLiteral("Confirm File Delete"), text) != QMessageBox::Yes)
        return;
    // Stops at the first file that cannot be moved. Those before it are in the trash already and
    // those after it are untouched.
    for (const QString &path : paths)
        if (!QFile::moveToTrash(path)) {
            QMessageBox::warning(this, QStringLiteral("Error Deleting File or Folder"),
                                 QStringLiteral("Cannot delete '%1'.").arg(path));
            break;
        }
}

void TSCPForm::LocalNewFolder()
{
    QDir dir(GetLocalPath());
    QString name = QStringLiteral("New Folder");
    // Starts counting at 2, so the names tried are "New Folder", "New Folder (2)", "New Folder
    // (3)" and so on until one is free.
    for (int n = 2; dir.exists(name); ++n)
        name = QStringLiteral("New Folder (%1)").arg(n);
    const QModelIndex index = localModel->mkdir(localModel->index(GetLocalPath()), name);
    // The index is invalid when the folder could not be created, and no editor is opened then.
    if (index.isValid()) {
        LocalListView->setCurrentIndex(index);
        LocalListView->edit(index);
    }
}

int TSCPForm::ViewStyle(QWidget *list) const { return list == LocalListView ? localViewStyle : remoteViewStyle; }

void TSCPForm::SetViewStyle(QWidget *list, int viewStyle)
{
    // The value may come from the stored settings and lie outside the menu's range; 7, for
    // example, becomes 3 and shows the details.
    viewStyle = std::clamp(viewStyle, 0, 3);
    auto *view = qobject_cast<QTreeView *>(list);
    if (!view)
        return;
    const bool local = list == LocalListView;
    (local ? localViewStyle : remoteViewStyle) = viewStyle;
    QListView *icons = local ? LocalIconView : RemoteIconView;
    // Asked before anything is hidden, because a hidden widget loses the focus and the pane would
    // no longer count as the active one.
    const bool hadFocus = view->hasFocus() || icons->hasFocus();
    // The details are the list itself; large and small icons flow in rows,
    // the list in columns, all on the list's model and selection.
    if (viewStyle == 3) {
        icons->hide();
        view->show();
    } else {
        icons->setViewMode(viewStyle == 2 ? QListView::ListMode : QListView::IconMode);
        icons->setFlow(viewStyle == 2 ? QListView::TopToBottom : QListView::LeftToRight);
        icons->setWrapping(true);
        icons->setWordWrap(viewStyle == 0);
        icons->setIconSize(viewStyle == 0 ? QSize(32, 32) : QSize(16, 16));
        // The grid gives each icon its cell, wide enough for the name beside a small icon. An
        // empty size means no grid, so that the list's columns follow the length of the names.
        icons->setGridSize(viewStyle == 0 ? QSize(80, 64) : viewStyle == 1 ? QSize(120, 20) : QSize());
        icons->setMovement(AutoArrange(list) || viewStyle == 2 ? QListView::Static : QListView::Free);
        // A hidden icon view may still be without the folder shown. The remote rows are at the top
        // of their model and need no root.
        if (local)
            icons->setRootIndex(view->rootIndex());
        icons->show();
        view->hide();
    }
    if (hadFocus)
        ShownView(local)->setFocus();
}

// ---------------------------------------------------------------- events

bool TSCPForm::eventFilter(QObject *watched, QEvent *event)
{
    // Events come before the icon views are made.
    if (!LocalIconView || !RemoteIconView)
        return QWidget::eventFilter(watched, event);
    const QEvent::Type type = event->type();
    // A leave event is counted as a drag event but is not a QDropEvent, so it is taken out before
    // the cast to that type below; enter, move and drop can be cast.
    const bool dragEvent =
        type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop || type == QEvent::DragLeave;
    // Icons dragged about inside their own view are the view's business.
    for (QListView *icons : {LocalIconView, RemoteIconView})
        if (watched == icons->viewport() && dragEvent && type != QEvent::DragLeave &&
            static_cast<QDropEvent *>(event)->source() == icons && icons->movement() != QListView::Static)
            return false;
    if (watched == RemoteListView->viewport() || watched == RemoteIconView->viewport()) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            // Handled here completely: the result true keeps the event from the view, whose own
            // handling would try to put the dropped data into its model.
            DropOnRemote(event);
            return true;
        case QEvent::DragLeave: return true;
        default: break;
        }
    } else if (watched == LocalListView->viewport() || watched == LocalIconView->viewport()) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto *drag = static_cast<QDragMoveEvent *>(event);
            // Only the remote list's entries land here.
            if (drag->source() == RemoteListView || drag->source() == RemoteIconView)
                drag->acceptProposedAction();
            else
                drag->ignore();
            return true;
        }
        case QEvent::Drop: {
            auto *drop = static_cast<QDropEvent *>(event);
            if (drop->source() != RemoteListView && drop->source() != RemoteIconView) {
                drop->ignore();
                return true;
            }
            drop->acceptProposedAction();
            // The same source check has to be made for the drop as for the move, since LocalDrop
            // does not look at the data but fetches whatever is selected in the remote list.
            LocalDrop(drop->mimeData(), drop->position().toPoint());
            return true;
        }
        default: break;
        }
    } else if ((watched == RemoteListView || watched == RemoteIconView) && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // While a caption is being edited the keys belong to the editor; otherwise Delete would
        // remove the file instead of a letter.
        if (Editing(static_cast<QWidget *>(watched)))
            return false;
        switch (key->key()) {
        case Qt::Key_Delete: RemoteDelete(); return true;
        case Qt::Key_F2:
            if (QTreeWidgetItem *item = RemoteListView->currentItem()) {
                editingCaption = true;
                ShownView(false)->edit(RemoteListView->indexFromItem(item, 0));
            }
            return true;
        case Qt::Key_F5: Refresh(); return true;
        default: break;
        }
    } else if ((watched == LocalListView || watched == LocalIconView) && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (!Editing(static_cast<QWidget *>(watched)) && key->key() == Qt::Key_Delete) {
            LocalDelete();
            return true;
        }
    } else if (watched == TSCPCombo && event->type() == QEvent::MouseButtonPress) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // The text part opens the edit box; the button part the list.
        if (!busy && mouse->position().x() < TSCPCombo->width() - 20 && !pathItems.isEmpty()) {
            // Leaves the 20 pixels at the right free, the same width that the test above reserves
            // for the arrow, so the list can still be opened while the edit box is shown.
            RemotePathEdit->setGeometry(TSCPCombo->rect().adjusted(2, 2, -20, -2));
            RemotePathEdit->setText(pathItems.last());
            RemotePathEdit->show();
            RemotePathEdit->setFocus();
            RemotePathEdit->selectAll();
            return true;
        }
    } else if (watched == RemotePathEdit) {
        if (event->type() == QEvent::FocusOut) {
            // Clicking elsewhere gives up the typed path without a listing. The event still goes
            // on to the base class, so the box can finish losing its focus.
            RemotePathEdit->hide();
        } else if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
            RemotePathEdit->hide();
            TSCPCombo->setFocus();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Serves entering, moving and dropping alike, so the folder marked during the drag is found in the
// same way as the one that finally receives the files. Drags from the remote views themselves are
// refused, as are those without local files.
void TSCPForm::DropOnRemote(QEvent *event)
{
    auto *drag = static_cast<QDropEvent *>(event);
    const QMimeData *data = drag->mimeData();
    if (!dropRegistered || drag->source() == RemoteListView || drag->source() == RemoteIconView || !data ||
        !data->hasUrls()) {
        drag->ignore();
        return;
    }
    QStringList paths;
    for (const QUrl &url : data->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    if (paths.isEmpty()) {
        drag->ignore();
        return;
    }
    // Always a copy, whatever the source proposes: after a move the source would remove its files
    // although they have only been queued for upload.
    drag->setDropAction(Qt::CopyAction);
    drag->accept();
    // The folder under the pointer is the target, and only it is selected.
    SCPRemoteItem *target = nullptr;
    if (RemoteIconView->isHidden()) {
        target = RemoteFolderAt(RemoteListView, drag->position().toPoint());
    } else {
        // The icon view shares the list's model, so its index leads to the same row object as in
        // the list.
        auto *item = static_cast<SCPRemoteItem *>(
            RemoteListView->itemFromIndex(RemoteIconView->indexAt(drag->position().toPoint())));
        target = item && item->entry.isfolder ? item : nullptr;
    }
    RemoteListView->clearSelection();
    if (target)
        target->setSelected(true);
    // Entering and moving stop here with the target marked; only the drop itself starts an upload.
    if (event->type() == QEvent::Drop)
        DropLocalFiles(paths, target);
}

void TSCPForm::LocalDrop(const QMimeData *, const QPoint &at)
{
    // A drop reaches the view that is shown, in its own coordinates.
    const QModelIndex index = ShownView(true)->indexAt(at);
    QString subfolder;
    // The name of the folder under the pointer, if there is one. Otherwise the empty name has the
    // files written into the folder shown.
    if (index.isValid() && localModel->isDir(index))
        subfolder = localModel->fileName(index);
    DownloadSelected(false, QString(), subfolder);
}

void TSCPForm::keyPressEvent(QKeyEvent *event)
{
    const auto mods = event->modifiers();
    // The modifiers are compared as a whole, so a further key held down makes it a different
    // shortcut: Ctrl+D closes the window and Ctrl+Shift+D does not.
    if ((event->key() == Qt::Key_D && mods == Qt::ControlModifier) ||
        (event->key() == Qt::Key_W && (mods == Qt::AltModifier || mods == (Qt::ControlModifier | Qt::ShiftModifier)))) {
        PostClose();
        return;
    }
    if (event->key() == Qt::Key_F1) {
        if (MainForm)
            MainForm->ShowHelpTopic(QStringLiteral("scp"));
        return;
    }
    if (event->key() == Qt::Key_F5) {
        Refresh();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------- closing and settings

void TSCPForm::StoreDirsInProfile(_conprofile *stored) const
{
    if (!stored)
        return;
    stored->scplocpath = GetLocalPath();
    // If no path ever arrived, the remote folder stored earlier is left as it is.
    if (!pathItems.isEmpty()) {
        const QString remote = GetRemotePath();
        // The root is written with a blank behind it, and Connect and ProtocolChanged turn that
        // form back when they read it.
        stored->scprempath = remote == QLatin1String("/") ? QStringLiteral("/ ") : remote;
    }
}

void TSCPForm::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    // A window that was never shown, or has been closed already, has nothing to store or to let
    // go.
    if (!inGlobalList)
        return;
    openWindows.erase(std::remove(openWindows.begin(), openWindows.end(), this), openWindows.end());
    inGlobalList = false;
    Seams &seams = GetSeams();
    // The folders are stored while the path items are still in place. The stored profile is found
    // by its id together with its time of creation, and a profile with showhost set is not
    // updated.
    if (profile && !profile->showhost && seams.UpdateStoredProfile)
        seams.UpdateStoredProfile(profile->id, profile->created, [this](_conprofile *stored) { StoreDirsInProfile(stored); });
    // The command's callbacks go first: letting go of the socket holder
    // frees a connection still running a command.
    if (auto *ssh = dynamic_cast<SSHProtocol *>(current))
        ssh->SetCommand(QByteArray(), SSHDataCallback(), SSHWriteCallback(), false);
    // Data or reports that still arrive for the old connection no longer match and are ignored.
    current = nullptr;
    // A drop still waiting for its folder's listing is dropped with the window.
    dropListing.reset();
    SocketHolder *holder = seams.GetSocketHolder ? seams.GetSocketHolder() : nullptr;
    if (holder)
        holder->DetachSCPForm(this);
    parser.Reset();
    WriteSettings();
    RevokeDropTarget();
}

void TSCPForm::ReadSettings()
{
    platform::RegistryKey key;
    if (!key.OpenKeyReadOnly(QString::fromLatin1(RegistryKeyPath)))
        return;
    // Gives false and leaves the variable alone when the value is missing, so the default set
    // beforehand stays.
    const auto read = [&](const char *name, int &value) {
        const auto v = key.ReadInteger(QString::fromLatin1(name));
        if (!v)
            return false;
        // The registry holds unsigned numbers, and a window may lie left of or above the origin:
        // 4294967286 is read back as -10.
        value = int(int32_t(*v));
        return true;
    };
    int w = width(), h = height(), splitter = 313;
    // The first four widths belong to the local list and the last four to the remote one, in the
    // order of the names below.
    int widths[8] = {90, 70, 70, 75, 90, 70, 70, 75};
    const char *columns[8] = {"SCPNavLocalName",  "SCPNavLocalSize",  "SCPNavLocalType",  "SCPNavLocalMod",
                              "SCPNavRemoteName", "SCPNavRemoteSize", "SCPNavRemoteType", "SCPNavRemoteMod"};
    // The window's frame: its MDI frame, or the window itself.
    QWidget *frame = qobject_cast<QMdiSubWindow *>(parentWidget()) ? parentWidget() : this;
    const bool sdi = TestGlobalFlag(GlobalFlag::EmulateSDI);
    if (sdi) {
        if (auto *sub = qobject_cast<QMdiSubWindow *>(frame); sub && sub->mdiArea()) {
            sub->mdiArea()->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            sub->mdiArea()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        }
        frame->showMaximized();
    }
    // The first missing value ends the reading; the rest keep their defaults.
    int top = 0, left = 0, state = 0;
    // With a single window there is no place to restore, so the views and columns are read
    // straight away.
    bool placed = sdi;
    if (!sdi) {
        placed = read("SCPNavTop", top) && read("SCPNavLeft", left) && read("SCPNavWidth", w) &&
                 read("SCPNavHeight", h);
        if (placed) {
            frame->move(left, top);
            resize(std::max(w, 630), std::max(h, 110));
            placed = read("SCPNavWindowState", state);
            // Stored as the window states of the system: 1 minimised, 2 maximised.
            if (placed && state == 2)
                frame->showMaximized();
            else if (placed && state == 1)
                frame->showMinimized();
        }
    }
    if (placed) {
        // The names speak of right and left, but the value under "SCPNavRightView" is the local
        // list's style. WriteSettings uses the same pairs, so a change on one side has to be made
        // on the other as well.
        if (read("SCPNavRightView", localViewStyle) && read("SCPNavLeftView", remoteViewStyle)) {
            bool ok = true;
            for (int i = 0; i < 8 && ok; ++i)
                ok = read(columns[i], widths[i]);
            if (ok)
                read("SCPNavSplitterPos", splitter);
        }
    }
    SetViewStyle(LocalListView, localViewStyle);
    SetViewStyle(RemoteListView, remoteViewStyle);
    for (int i = 0; i < 4; ++i) {
        LocalListView->setColumnWidth(i, widths[i]);
        RemoteListView->setColumnWidth(i, widths[i + 4]);
    }
    // Stored widths narrower than what the lists show now grow at once.
    FitColumnsToText(LocalListView);
    FitColumnsToText(RemoteListView);
    // The local pane gets the stored width and the remote one the rest, but at least its minimum
    // of 160: with a width of 630 and a stored 313, the remote side is given 317.
    SCPSplitter->setSizes({splitter, std::max(160, width() - splitter)});
}

void TSCPForm::WriteSettings()
{
    platform::RegistryKey key;
    if (!key.OpenKey(QString::fromLatin1(RegistryKeyPath), true))
        return;
    // Gives the success of the write, and the calls below are chained on it, so the first failure
    // ends the writing.
    const auto write = [&](const char *name, int value) {
        return key.WriteInteger(QString::fromLatin1(name), uint32_t(value));
    };
    QWidget *frame = qobject_cast<QMdiSubWindow *>(parentWidget()) ? parentWidget() : this;
    bool ok = true;
    // Minimised or maximised, the frame's place is not the one to come back to, so the values from
    // its last normal state stay in the registry.
    if (!frame->isMaximized() && !frame->isMinimized())
        ok = write("SCPNavTop", frame->y()) && write("SCPNavLeft", frame->x()) && write("SCPNavWidth", width()) &&
             write("SCPNavHeight", height());
    ok = ok && write("SCPNavSplitterPos", SCPSplitter->sizes().value(0)) &&
         write("SCPNavRightView", localViewStyle) && write("SCPNavLeftView", remoteViewStyle);
    // In single window mode the frame is always shown maximised, and storing that would carry over
    // to the normal mode.
    if (!TestGlobalFlag(GlobalFlag::EmulateSDI))
        ok = ok && write("SCPNavWindowState", frame->isMinimized() ? 1 : frame->isMaximized() ? 2 : 0);
    const char *columns[8] = {"SCPNavLocalName",  "SCPNavLocalSize",  "SCPNavLocalType",  "SCPNavLocalMod",
                              "SCPNavRemoteName", "SCPNavRemoteSize", "SCPNavRemoteType", "SCPNavRemoteMod"};
    // Index 5, for instance, is column 1 of the remote list, the same split as in ReadSettings.
    for (int i = 0; i < 8 && ok; ++i)
        ok = write(columns[i], i < 4 ? OwnColumnWidth(LocalListView, i) : OwnColumnWidth(RemoteListView, i - 4));
}

// ---------------------------------------------------------------- opening

void OpenSCPForm(TMainForm *main, _conprofile *copy)
{
    // The window is freed by its close, not by the caller, and takes over the profile copy through
    // Connect. In an MDI area both the frame and the window in it are deleted on closing.
    auto *window = new TSCPForm;
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (main && main->MdiArea()) {
        QMdiSubWindow *sub = main->MdiArea()->addSubWindow(window);
        sub->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(sub, &QMdiSubWindow::windowStateChanged, window,
                         [window](Qt::WindowStates, Qt::WindowStates now) {
                             if ((now & Qt::WindowMinimized) && MainForm)
                                 MainForm->WindowMinimised(window);
                         });
        sub->show();
    } else {
        window->show();
    }
    // Comes after the showing, because showEvent reads the settings, enters the window in the list
    // of open ones and marks the connection to follow as the first.
    window->Connect(copy);
}
