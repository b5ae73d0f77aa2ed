/*
 * Edits a profile's SSH port forwards in two dialogs, one with the local and remote lists and one
 * for a single entry. The list dialog works on its own copy, work, made at the first showing.
 * Adding, editing and removing take a list out of work as a vector, change it, put it back and
 * redraw the grids, so a grid row is the index of its entry. OK writes the lists and two
 * forwarding flags to the profile and passes them on to its descendants; Cancel leaves the profile
 * untouched. The entry dialog checks its fields before its caller reads them with Save.
 */
#include "ui/frmSSHForward.h"

#include "core/Profile.h"
#include "core/ProfilePropagation.h"
#include "core/Profiles.h"
#include "ui/DialogButtons.h"
#include "ui/frmMain.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The file stores a forward's host and comment with up to this many
// characters; a longer one would make the save end the program.
constexpr int MaxForwardText = int(MaxProfileStringCount);

// The length limit also cuts text put in with setText, so Load cannot bring in a longer one.
QLineEdit *MakeEdit(QWidget *parent, const char *name, int maxLength)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setMaxLength(maxLength);
    return edit;
}

// A port text as a number; anything that is not one is out of range.
int64_t PortNumber(const QString &text)
{
    // Empty text fails as well and becomes 65536, one past the last port, so the range check in
    // OKBtnClick refuses it. A negative number parses and comes back as it is.
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    return ok ? value : 65536;
}

// Turns a null string into an empty one that is not null; other text passes unchanged.
QString OwnText(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

// Returns a copy, so a change to the vector reaches the profile only through SetEntries. A null
// list gives an empty vector whatever the count says.
std::vector<portforward> Entries(const _conprofile *p, bool remote)
{
    const portforward *list = remote ? p->remoteforward : p->localforward;
    const uint32_t count = remote ? p->remoteforwardcount : p->localforwardcount;
    return list ? std::vector<portforward>(list, list + count) : std::vector<portforward>();
}

// Replaces the whole list. The array belongs to the caller's vector and goes away with it.
void SetEntries(_conprofile *p, bool remote, const std::vector<portforward> &entries)
{
    if (remote)
        p->SetRemoteForwards(entries.data(), uint32_t(entries.size()));
    else
        p->SetLocalForwards(entries.data(), uint32_t(entries.size()));
}

void ShowHelp()
{
    if (MainForm)
        MainForm->ShowHelpTopic(QStringLiteral("portforward"));
}

} // namespace

// ---------------------------------------------------------------- one entry

TAddForwardPortForm::TAddForwardPortForm(QWidget *owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("Add port to forward - Corvantel"));
    // Five characters still allow 99999 or -1, so OKBtnClick has to check the range.
    FromPortEdit = MakeEdit(this, "FromPortEdit", 5);
    ToPortEdit = MakeEdit(this, "ToPortEdit", 5);
    ForwardedToHostEdit = MakeEdit(this, "ForwardedToHostEdit", MaxForwardText);
    ForwardedToHostEdit->setToolTip(QStringLiteral(
        "Note that the host is specified relative to the \"to\" end of the connection. So for a local->remote "
        "forward, \"localhost\" would be the remote system"));
    ProtocolCombo = new QComboBox(this);
    ProtocolCombo->setObjectName(QStringLiteral("ProtocolCombo"));
    ProtocolCombo->addItems({QStringLiteral("Normal"), QStringLiteral("FTP")});
    ProtocolCombo->setToolTip(QStringLiteral("Unless you're forwarding an FTP connection, select \"Normal\" here"));
    CommentEdit = MakeEdit(this, "CommentEdit", MaxForwardText);
    CommentEdit->setToolTip(QStringLiteral("A comment about the forward, for your own reference"));

    auto *grid = new QGridLayout;
    const std::pair<const char *, QWidget *> rows[] = {{"&From port", FromPortEdit},
                                                       {"Forwarded &to port", ToPortEdit},
                                                       {"Forwarded to &host", ForwardedToHostEdit},
                                                       {"Protoco&l", ProtocolCombo},
                                                       {"&Comment", CommentEdit}};
    for (const auto &[caption, field] : rows) {
        auto *label = new QLabel(QString::fromUtf8(caption), this);
        label->setBuddy(field);
        // Taken before the two addWidget calls, since the first of them makes the grid grow;
        // asking again for the field would put it one row below its label.
        const int row = grid->rowCount();
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row, 1);
    }
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(OkCancelRow(this, OKBtn, CancelBtn));
    // Goes to the checks first, not straight to accept().
    connect(OKBtn, &QPushButton::clicked, this, &TAddForwardPortForm::OKBtnClick);

    // A new entry.
    ForwardedToHostEdit->setText(QStringLiteral("localhost"));
    ProtocolCombo->setCurrentIndex(0);
}

// A protocol other than 1 shows as Normal, and Save then writes it as 0.
void TAddForwardPortForm::Load(const portforward &entry)
{
    FromPortEdit->setText(QString::number(entry.local));
    ToPortEdit->setText(QString::number(entry.remote));
    ForwardedToHostEdit->setText(entry.remotehost);
    ProtocolCombo->setCurrentIndex(entry.protocol == 1 ? 1 : 0);
    CommentEdit->setText(entry.comment);
}

// Call it only after OK has accepted the form: the ports are cut to 16 bits here without a check,
// so the 65536 that PortNumber gives for an empty text would be stored as 0.
void TAddForwardPortForm::Save(portforward &entry) const
{
    entry.local = uint16_t(PortNumber(FromPortEdit->text()));
    entry.remote = uint16_t(PortNumber(ToPortEdit->text()));
    entry.remotehost = OwnText(ForwardedToHostEdit->text());
    entry.protocol = ProtocolCombo->currentIndex() == 1 ? 1 : 0;
    entry.comment = OwnText(CommentEdit->text());
}

// Closes the form only when both ports are in range; 0 passes. A text that is no number arrives as
// 65536 and gets the same message. An empty host is filled in with localhost, so an accepted form
// does not store an empty one.
void TAddForwardPortForm::OKBtnClick()
{
    const int64_t from = PortNumber(FromPortEdit->text());
    const int64_t to = PortNumber(ToPortEdit->text());
    if (from < 0 || from > 65535) {
        QMessageBox::warning(this, QStringLiteral("Corvantel - Incorrect 'From' port"),
                             QStringLiteral("The 'From' port must be between 0 and 65535"));
        return;
    }
    if (to < 0 || to > 65535) {
        QMessageBox::warning(this, QStringLiteral("Corvantel - Incorrect 'Forwarded to' port"),
                             QStringLiteral("The 'Forwarded to' port must be between 0 and 65535"));
        return;
    }
    if (ForwardedToHostEdit->text().isEmpty())
        ForwardedToHostEdit->setText(QStringLiteral("localhost"));
    accept();
}

void TAddForwardPortForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    FromPortEdit->setFocus();
}

void TAddForwardPortForm::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F1)
        ShowHelp();
    else
        QDialog::keyReleaseEvent(event);
}

// ---------------------------------------------------------------- the lists

TSSHForwardForm::TSSHForwardForm(QWidget *owner, _conprofile *profile) : QDialog(owner), profile(profile)
{
    // Builds the controls only; the lists come at the first showing. The handlers connected below
    // check work and do nothing while it is null.
    setWindowTitle(QStringLiteral("SSH port forwarding - Corvantel"));
    auto makeGrid = [this](const char *name) {
        auto *grid = new QTableWidget(this);
        grid->setObjectName(QString::fromLatin1(name));
        grid->setColumnCount(5);
        grid->setHorizontalHeaderLabels({QStringLiteral("From port"), QStringLiteral("To port..."),
                                         QStringLiteral("...on host"), QStringLiteral("Protocol"),
                                         QStringLiteral("Comment")});
        int column = 0;
        for (int width : {70, 70, 170, 70, 200})
            grid->setColumnWidth(column++, width);
        grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
        grid->verticalHeader()->hide();
        grid->setSelectionBehavior(QAbstractItemView::SelectRows);
        grid->setSelectionMode(QAbstractItemView::SingleSelection);
        // Cells are only for display; a value changes through TAddForwardPortForm.
        grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
        return grid;
    };
    auto makePanel = [this](const char *caption, QTableWidget *grid, QPushButton *add, QPushButton *edit,
                            QPushButton *remove) {
        auto *panel = new QGroupBox(QString::fromUtf8(caption), this);
        grid->setParent(panel);
        for (QPushButton *b : {add, edit, remove})
            b->setParent(panel);
        auto *buttons = new QVBoxLayout;
        buttons->addWidget(add);
        buttons->addWidget(edit);
        buttons->addWidget(remove);
        buttons->addStretch();
        auto *row = new QHBoxLayout(panel);
        row->addWidget(grid, 1);
        row->addLayout(buttons);
        return panel;
    };
    LocalForwardPortsGrid = makeGrid("LocalForwardPortsGrid");
    RemoteForwardPortsGrid = makeGrid("RemoteForwardPortsGrid");
    LocalAddBtn = NamedButton(this, "LocalAddBtn", QStringLiteral("&Add..."));
    LocalEditBtn = NamedButton(this, "LocalEditBtn", QStringLiteral("&Edit..."));
    LocalRemoveBtn = NamedButton(this, "LocalRemoveBtn", QStringLiteral("&Remove"));
    RemoteAddBtn = NamedButton(this, "RemoteAddBtn", QStringLiteral("A&dd..."));
    RemoteEditBtn = NamedButton(this, "RemoteEditBtn", QStringLiteral("Edi&t..."));
    RemoteRemoveBtn = NamedButton(this, "RemoteRemoveBtn", QStringLiteral("Re&move"));
    LocalPanel = makePanel("Ports forwarded from this computer", LocalForwardPortsGrid, LocalAddBtn, LocalEditBtn,
                           LocalRemoveBtn);
    RemotePanel = makePanel("Ports forwarded from the remote computer", RemoteForwardPortsGrid, RemoteAddBtn,
                            RemoteEditBtn, RemoteRemoveBtn);
    PanelSplitter = new QSplitter(Qt::Vertical, this);
    PanelSplitter->addWidget(LocalPanel);
    PanelSplitter->addWidget(RemotePanel);
    PanelSplitter->setChildrenCollapsible(false);

    auto *additional = new QGroupBox(QStringLiteral("Additionally forward..."), this);
    X11ForwardCheck = new QCheckBox(QStringLiteral("&X11 connections from the remote computer"), additional);
    X11ForwardCheck->setObjectName(QStringLiteral("X11ForwardCheck"));
    AgentForwardCheck =
        new QCheckBox(QStringLiteral("Authentication a&gent connections from the remote computer"), additional);
    AgentForwardCheck->setObjectName(QStringLiteral("AgentForwardCheck"));
    auto *checks = new QVBoxLayout(additional);
    checks->addWidget(X11ForwardCheck);
    checks->addWidget(AgentForwardCheck);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(PanelSplitter, 1);
    layout->addWidget(additional);
    layout->addLayout(OkCancelRow(this, OKBtn, CancelBtn));
    resize(720, 460);

    connect(LocalAddBtn, &QPushButton::clicked, this, [this] { AddClick(false); });
    connect(RemoteAddBtn, &QPushButton::clicked, this, [this] { AddClick(true); });
    connect(LocalEditBtn, &QPushButton::clicked, this, [this] { EditClick(false); });
    connect(RemoteEditBtn, &QPushButton::clicked, this, [this] { EditClick(true); });
    connect(LocalRemoveBtn, &QPushButton::clicked, this, [this] { RemoveClick(false); });
    connect(RemoteRemoveBtn, &QPushButton::clicked, this, [this] { RemoveClick(true); });
    // An empty list still shows one blank row that can be double-clicked; the state of the button
    // tells it apart from a real entry.
    connect(LocalForwardPortsGrid, &QTableWidget::cellDoubleClicked, this, [this] {
        if (LocalEditBtn->isEnabled())
            EditClick(false);
    });
    connect(RemoteForwardPortsGrid, &QTableWidget::cellDoubleClicked, this, [this] {
        if (RemoteEditBtn->isEnabled())
            EditClick(true);
    });
    connect(X11ForwardCheck, &QCheckBox::toggled, this, [this](bool on) { SetFlag(ProfileFlag::X11Forward, on); });
    connect(AgentForwardCheck, &QCheckBox::toggled, this,
            [this](bool on) { SetFlag(ProfileFlag::AgentForward, on); });
    // Qt sends this for a dragged handle but not for setSizes, so the adjustments in resizeEvent
    // do not change the remembered heights.
    connect(PanelSplitter, &QSplitter::splitterMoved, this, &TSSHForwardForm::RememberHeights);
    connect(OKBtn, &QPushButton::clicked, this, &TSSHForwardForm::OKBtnClick);
}

// work belongs to the dialog and goes with it, after OK as after Cancel.
TSSHForwardForm::~TSSHForwardForm()
{
    FreeProfiles(work);
}

void TSSHForwardForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A later show event must not copy the profile again, or the edits made so far would be lost.
    if (!work)
        FormShow();
}

// The heights are read here since the panels have their laid-out size only once the dialog is
// shown. They are the starting ratio for resizeEvent.
void TSSHForwardForm::FormShow()
{
    RememberHeights();
    work = CopyProfile(profile);
    FillGrids();
}

void TSSHForwardForm::RememberHeights()
{
    localHeight = LocalPanel->height();
    remoteHeight = RemotePanel->height();
}

// Shares the new height in the ratio of the remembered heights: 150 and 50 with a new total of 300
// give 225 and 75. Using the remembered heights rather than the current ones keeps rounding from
// adding up over many resizes.
void TSSHForwardForm::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // Without remembered heights there is no ratio, and the division below would be by zero.
    if (localHeight + remoteHeight <= 0)
        return;
    const QList<int> sizes = PanelSplitter->sizes();
    if (sizes.size() != 2)
        return;
    const int total = sizes[0] + sizes[1];
    const int local = int(std::lround(double(total) * localHeight / double(localHeight + remoteHeight)));
    PanelSplitter->setSizes({local, total - local});
}

// Redraws one grid from its list and keeps the selected row where it can. An empty list still gets
// one blank row, so that the clamp below has a valid range; Edit and Remove are then off.
void TSSHForwardForm::FillGrid(QTableWidget *grid, const portforward *list, uint32_t count, QPushButton *edit,
                               QPushButton *remove)
{
    const int current = grid->currentRow();
    grid->clearContents();
    grid->setRowCount(count ? int(count) : 1);
    for (uint32_t i = 0; list && i < count; ++i) {
        const portforward &entry = list[i];
        const QString cells[] = {QString::number(entry.local), QString::number(entry.remote), entry.remotehost,
                                 entry.protocol == 1 ? QStringLiteral("FTP") : QStringLiteral("Normal"),
                                 entry.comment};
        for (int column = 0; column < 5; ++column)
            grid->setItem(int(i), column, new QTableWidgetItem(cells[column]));
    }
    // With the last of three rows removed, current is 2 and becomes 1. Without an earlier
    // selection it is -1 and becomes 0.
    grid->setCurrentCell(std::clamp(current, 0, grid->rowCount() - 1), 0);
    edit->setEnabled(count > 0);
    remove->setEnabled(count > 0);
}

void TSSHForwardForm::FillGrids()
{
    if (!work)
        return;
    FillGrid(LocalForwardPortsGrid, work->localforward, work->localforwardcount, LocalEditBtn, LocalRemoveBtn);
    FillGrid(RemoteForwardPortsGrid, work->remoteforward, work->remoteforwardcount, RemoteEditBtn,
             RemoteRemoveBtn);
    // Without the blockers setChecked would send toggled and run SetFlag on work while it is only
    // being displayed.
    const QSignalBlocker x11(X11ForwardCheck), agent(AgentForwardCheck);
    X11ForwardCheck->setChecked(work->flags & ProfileFlag::X11Forward);
    AgentForwardCheck->setChecked(work->flags & ProfileFlag::AgentForward);
}

// Changes only work; the profile gets the bit in OKBtnClick.
void TSSHForwardForm::SetFlag(uint32_t bit, bool on)
{
    if (work)
        work->flags = on ? (work->flags | bit) : (work->flags & ~bit);
}

void TSSHForwardForm::AddClick(bool remote)
{
    if (!work)
        return;
    // The file holds no more than this, and a longer list would make the
    // whole file unreadable.
    const uint32_t limit = remote ? MaxRemoteForwards : MaxLocalForwards;
    // Checked before the form opens, so the user does not fill it in for nothing. With the count
    // one below the limit, one more entry still goes in.
    if ((remote ? work->remoteforwardcount : work->localforwardcount) >= limit) {
        QMessageBox::information(
            this, QStringLiteral("Too many forwarded ports - Corvantel"),
            QStringLiteral("A maximum of %1 ports forwarded from %2 are allowed.")
                .arg(limit)
                .arg(remote ? QStringLiteral("the remote computer") : QStringLiteral("this computer")));
        return;
    }
    TAddForwardPortForm form(this);
    if (form.exec() != QDialog::Accepted)
        return;
    std::vector<portforward> entries = Entries(work, remote);
    // Added only after the form was accepted, and to the local vector, so a cancelled form leaves
    // no blank entry in work.
    entries.emplace_back();
    form.Save(entries.back());
    SetEntries(work, remote, entries);
    FillGrids();
}

// Gives the list and the selected index together, so the caller changes the entry the row stands
// for. The grid can have a row without an entry: with an empty list row 0 is selected, 0 < 0
// fails, and -1 comes back.
int TSSHForwardForm::CurrentEntry(bool remote, std::vector<portforward> &entries) const
{
    if (!work)
        return -1;
    entries = Entries(work, remote);
    const int row = (remote ? RemoteForwardPortsGrid : LocalForwardPortsGrid)->currentRow();
    return row >= 0 && size_t(row) < entries.size() ? row : -1;
}

void TSSHForwardForm::EditClick(bool remote)
{
    std::vector<portforward> entries;
    const int row = CurrentEntry(remote, entries);
    if (row < 0)
        return;
    TAddForwardPortForm form(this);
    form.Load(entries[size_t(row)]);
    if (form.exec() != QDialog::Accepted)
        return;
    // entries is a copy, so work changes only when SetEntries puts the whole list back.
    form.Save(entries[size_t(row)]);
    SetEntries(work, remote, entries);
    FillGrids();
}

void TSSHForwardForm::RemoveClick(bool remote)
{
    std::vector<portforward> entries;
    const int row = CurrentEntry(remote, entries);
    if (row < 0)
        return;
    // An answer other than Yes keeps the entry.
    if (QMessageBox::question(this, QStringLiteral("Remove port? - Corvantel"),
                              QStringLiteral("Are you sure you want to remove this forwarded port?"),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // Later entries move up by one, and FillGrids redraws the rows so that row and index agree
    // again.
    entries.erase(entries.begin() + row);
    SetEntries(work, remote, entries);
    FillGrids();
}

void TSSHForwardForm::OKBtnClick()
{
    if (work) {
        // The descendants follow when they held the lists and bits the
        // profile had before the dialog.
        _conprofile *before = CopyProfile(profile);
        // The old state must have been copied by now; after these two calls the profile no longer
        // holds it.
        profile->SetLocalForwards(work->localforward, work->localforwardcount);
        profile->SetRemoteForwards(work->remoteforward, work->remoteforwardcount);
        const uint32_t mask = ProfileFlag::X11Forward | ProfileFlag::AgentForward;
        // Only these two bits come from work; the profile's other flags are kept as they are now,
        // not as they were when work was copied.
        profile->flags = (profile->flags & ~mask) | (work->flags & mask);
        // A profile without children has nothing to pass on, and without the old state there is
        // nothing to compare the descendants with.
        if (profile->firstchild && before)
            PropagatePortForwarding(profile, *before);
        FreeProfiles(before);
    }
    accept();
}

void TSSHForwardForm::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F1)
        ShowHelp();
    else
        QDialog::keyReleaseEvent(event);
}
