/*
 * Lets the user edit the tree of connection profiles in a non-modal dialog and stores it when the
 * dialog closes. On first show the records are loaded and mirrored as tree nodes, where a node
 * holds a plain pointer to its record. Selecting one node puts its record on the pages; a change
 * in a control goes through the model, which reports what else has to be redrawn. The flags
 * filling and showing mute handlers while code, not the user, changes the controls. Closing writes
 * the whole tree under a lock, whereas cancelling frees it unsaved.
 */
#include "ui/frmConnectionProfiles.h"

#include "core/Options.h"
#include "core/ProfileTree.h"
#include "core/ProfilesXml.h"
#include "core/Socketholder.h"
#include "core/Program.h"
#include "core/Util.h"
#include "platform/Registry.h"
#include "platform/SerialPorts.h"
#include "platform/Sound.h"
#include "protocols/Sshpubkey.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/ProfileIcons.h"
#include "session/Colourschemes.h"
#include "session/Inputschemes.h"
#include "session/forms/frmColourSchemes.h"
#include "session/forms/frmKeyboardRedef.h"
#include "ui/ProfileDrag.h"
#include "ui/ToolsCommands.h"
#include "session/forms/frmLoginAsk.h"
#include "ui/FormBounds.h"
#include "ui/frmAdvOptions.h"
#include "ui/frmMain.h"
#include "ui/frmSSHForward.h"
#include "ui/frmSendCommands.h"
#include "ui/frmSerialOptions.h"
#include "ui/frmTemplateHelp.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStandardPaths>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

TConnectionProfilesDlg *ConnectionProfilesDlg = nullptr;

namespace {

const QString Caption = QStringLiteral("Connection profiles - Corvantel");
// A longer text would make the save end the program (the file's limit is
// 4095 characters with the terminating NUL).
constexpr int MaxTextLength = int(MaxProfileStringCount) - 1;

// The object name is more than a label: FieldControl finds the control of a table field by it, so
// a renamed control loses its connection to the profile. The same holds for the other small
// builders below.
QLineEdit *TextEdit(QWidget *parent, const char *name)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setMaxLength(MaxTextLength);
    return edit;
}

// Accepts zero to five digits, so an empty field is valid and so is 99999. A range such as that of
// port numbers is not enforced by this validator.
QLineEdit *DigitsEdit(QWidget *parent, const char *name)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), edit));
    return edit;
}

// The order of the items matters. ConnectFields hands the index of a non-editable combo to the
// model as it is, so inserting or moving an entry changes what a choice means.
QComboBox *Combo(QWidget *parent, const char *name, const QStringList &items)
{
    auto *combo = new QComboBox(parent);
    combo->setObjectName(QString::fromLatin1(name));
    combo->addItems(items);
    return combo;
}

QCheckBox *Check(QWidget *parent, const char *name, const char *caption)
{
    auto *check = new QCheckBox(QString::fromUtf8(caption), parent);
    check->setObjectName(QString::fromLatin1(name));
    return check;
}

QRadioButton *Radio(QWidget *parent, const char *name, const char *caption)
{
    auto *radio = new QRadioButton(QString::fromUtf8(caption), parent);
    radio->setObjectName(QString::fromLatin1(name));
    return radio;
}

// Inside a QDialog a push button is auto-default unless told otherwise, and would then take over
// the Enter key while focused. Switching that off keeps Connect as the button that Enter presses.
QPushButton *Button(QWidget *parent, const char *name, const char *caption)
{
    auto *button = new QPushButton(QString::fromUtf8(caption), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    return button;
}

// The buddy is what makes the & shortcut in the caption move the focus to the field.
QLabel *Label(QWidget *parent, const char *caption, QWidget *buddy)
{
    auto *label = new QLabel(QString::fromUtf8(caption), parent);
    label->setBuddy(buddy);
    return label;
}

// The row number is read once, before anything is added, because adding the label makes the grid
// grow and a second rowCount() would put the field on the next row.
void AddRow(QGridLayout *grid, QLabel *label, QWidget *field, QWidget *extra = nullptr)
{
    const int row = grid->rowCount();
    grid->addWidget(label, row, 0);
    grid->addWidget(field, row, 1);
    if (extra)
        grid->addWidget(extra, row, 2);
}

} // namespace

// ---------------------------------------------------------------- the tree view

TProfileTreeView::TProfileTreeView(TConnectionProfilesDlg *owner) : QTreeWidget(owner), owner(owner)
{
    setObjectName(QStringLiteral("ProfilesTree"));
    setHeaderHidden(true);
    setColumnCount(1);
    // Several nodes can be selected at once for connecting. Handlers that work on one profile
    // therefore check the size of selectionOrder or use the current node.
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setRootIsDecorated(false);
    // A double click connects or folds, as NodeDoubleClicked decides; Qt's own expanding would
    // interfere with that.
    setExpandsOnDoubleClick(false);
    setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    setContextMenuPolicy(Qt::CustomContextMenu);
    // Drops are handled here, for the editor's own drag only.
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    // No indicator line is needed, since the dragged node itself moves through the tree while the
    // mouse moves.
    setDropIndicatorShown(false);
}

// Keeps the user from renaming the root, which has no parent record, or any node while several are
// selected. A call with NoEditTriggers opens no editor and goes straight on to Qt.
bool TProfileTreeView::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event)
{
    if (trigger != QAbstractItemView::NoEditTriggers) {
        const _conprofile *p = TConnectionProfilesDlg::ProfileOf(itemFromIndex(index));
        if (!p || !p->parent || selectedItems().size() > 1)
            return false;
    }
    return QTreeWidget::edit(index, trigger, event);
}

// Finishes a running rename as if the user had confirmed it. The text is committed before the
// editor closes, so that itemChanged reaches NodeRenamed and the record gets the new name.
// ConnectBtnClick, closeEvent and the start of a drag rely on this.
void TProfileTreeView::EndLabelEdit()
{
    if (!LabelEditRunning())
        return;
    if (QWidget *editor = indexWidget(currentIndex())) {
        commitData(editor);
        closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
}

// Remembers where the button went down, as the starting point for the distance test in
// mouseMoveEvent. The point (-1, -1) stands for no press.
void TProfileTreeView::mousePressEvent(QMouseEvent *event)
{
    owner->pressPoint = event->position().toPoint();
    QTreeWidget::mousePressEvent(event);
}

void TProfileTreeView::mouseReleaseEvent(QMouseEvent *event)
{
    owner->pressPoint = QPoint(-1, -1);
    QTreeWidget::mouseReleaseEvent(event);
}

// Starts the profile drag by hand. Moves without a left press, a current node or a remembered
// point, and moves during a running drag, go to Qt. Otherwise the move is swallowed until it is
// long enough, so Qt starts no drag or range selection of its own.
void TProfileTreeView::mouseMoveEvent(QMouseEvent *event)
{
    QTreeWidgetItem *node = currentItem();
    const QPoint press = owner->pressPoint;
    if (!(event->buttons() & Qt::LeftButton) || !node || press == QPoint(-1, -1) || owner->dragData) {
        QTreeWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint moved = event->position().toPoint() - press;
    const int distance = QApplication::startDragDistance();
    const _conprofile *p = TConnectionProfilesDlg::ProfileOf(node);
    // The comparison includes the distance itself: with a distance of 10, a move of (10, 4) does
    // nothing yet, while (11, 0) starts the drag. The root has no parent record and cannot be
    // dragged.
    if ((std::abs(moved.x()) <= distance && std::abs(moved.y()) <= distance) || !p || !p->parent)
        return;
    // An open name editor sits on the node about to be moved, so its text is stored first.
    EndLabelEdit();
    // The button release that ends the drag goes to the drag loop, not to mouseReleaseEvent.
    // Without this reset a later move could look like the continuation of the old press.
    owner->pressPoint = QPoint(-1, -1);
    QMimeData *data = owner->StartProfileDrag(node);
    if (!data)
        return;
    // The QDrag takes ownership of the data. exec() returns when the drag is over, and the events
    // of the drop target below run inside it.
    auto *drag = new QDrag(this);
    drag->setMimeData(data);
    // The tree and the records were changed by the drop target already; a
    // drop elsewhere removes nothing.
    drag->exec(Qt::MoveAction);
    // Passing false forgets the pointers without deleting the data, which belongs to the QDrag by
    // now; deleting it here would free it twice.
    owner->EndProfileDrag(false);
    dragged = nullptr;
}

// Goes down the whole subtree and opens the nodes whose record carries the Expanded flag. It folds
// nothing, and the node must already be back in the tree, because expansion is kept by the view.
void TProfileTreeView::ExpandAsStored(QTreeWidgetItem *node)
{
    // Nodes taken out of the tree forget their expansion.
    const _conprofile *p = TConnectionProfilesDlg::ProfileOf(node);
    if (p && (p->flags & ProfileFlag::Expanded))
        node->setExpanded(true);
    for (int i = 0; i < node->childCount(); ++i)
        ExpandAsStored(node->child(i));
}

// Moves the dragged node, not its record, to the given child position of parent. The index is
// counted with the dragged node still in its old place. DragOverAt calls this for every new
// position under the mouse, and dragLeaveEvent calls it to undo the move.
void TProfileTreeView::MoveDragged(QTreeWidgetItem *parent, int index)
{
    QTreeWidgetItem *from = dragged->parent();
    if (!from || !parent)
        return;
    const int at = from->indexOfChild(dragged);
    // Taking the node out shifts its later siblings up by one. With children A, B, C, D and B
    // moved before D, index 3 becomes 2, and inserting there gives A, C, B, D. Moving B before C
    // gives 2, then 1, which is where B already is, so nothing is done.
    if (from == parent && at < index)
        --index;
    if (from == parent && at == index)
        return;
    // With the signals blocked, taking the node out does not reach TrackSelectionOrder, which
    // would drop it from the selection order, and reopening it does not reach NodeExpandedChanged.
    const QSignalBlocker block(this);
    const bool selected = dragged->isSelected();
    QTreeWidgetItem *current = currentItem();
    from->takeChild(at);
    parent->insertChild(index, dragged);
    ExpandAsStored(dragged);
    if (current == dragged)
        setCurrentItem(dragged);
    // Comes last, because setCurrentItem changes the selection as well.
    dragged->setSelected(selected);
}

namespace {

// Gives the node that follows in a top-down walk: the first child, else the next sibling of the
// node or of its nearest ancestor that has one. Children of folded nodes count too. Null means
// that node is the last one of the tree.
QTreeWidgetItem *NextInTreeOrder(QTreeWidgetItem *node)
{
    if (node->childCount())
        return node->child(0);
    for (QTreeWidgetItem *n = node; n && n->parent(); n = n->parent()) {
        QTreeWidgetItem *parent = n->parent();
        const int i = parent->indexOfChild(n);
        if (i + 1 < parent->childCount())
            return parent->child(i + 1);
    }
    return nullptr;
}

// The reverse of NextInTreeOrder: a first child is preceded by its parent, any other node by the
// deepest last descendant of the sibling before it. The root has no predecessor and gives null.
QTreeWidgetItem *PrevInTreeOrder(QTreeWidgetItem *node)
{
    QTreeWidgetItem *parent = node->parent();
    if (!parent)
        return nullptr;
    const int i = parent->indexOfChild(node);
    if (i == 0)
        return parent;
    QTreeWidgetItem *n = parent->child(i - 1);
    while (n->childCount())
        n = n->child(n->childCount() - 1);
    return n;
}

QTreeWidgetItem *NextSibling(QTreeWidgetItem *node)
{
    QTreeWidgetItem *parent = node->parent();
    if (!parent)
        return nullptr;
    const int i = parent->indexOfChild(node);
    return i + 1 < parent->childCount() ? parent->child(i + 1) : nullptr;
}

bool IsLastChild(QTreeWidgetItem *node)
{
    return node->parent() && node->parent()->indexOfChild(node) == node->parent()->childCount() - 1;
}

} // namespace

void TProfileTreeView::dragEnterEvent(QDragEnterEvent *event)
{
    dragged = nullptr;
    // Only the editor's own drag in progress: a profile format from another
    // instance (or any other data) names nothing in this tree.
    const QMimeData *data = event->mimeData();
    if (!data || data != owner->DragInProgress() || !data->hasFormat(QLatin1String(ProfileDragFormat))
        || !owner->dragNode) {
        event->ignore();
        return;
    }
    // From here until the leave or the drop, dragged marks an accepted drag. The parent and the
    // next sibling at entry are kept so that dragLeaveEvent can put the node back and dropEvent
    // can tell whether anything moved; a null enterNext means it was the last child.
    dragged = owner->dragNode;
    enterParent = dragged->parent();
    enterNext = NextSibling(dragged);
    event->setDropAction(Qt::MoveAction);
    event->accept();
    DragOverAt(event->position().toPoint());
}

// Empty space below the nodes is no target; the node then stays at its last position while the
// event is ignored.
void TProfileTreeView::dragMoveEvent(QDragMoveEvent *event)
{
    if (!dragged || !itemAt(event->position().toPoint())) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::MoveAction);
    event->accept();
    DragOverAt(event->position().toPoint());
}

// Turns a mouse position into a new place for the dragged node and moves it there at once. Right
// of the text means last child of the node under the mouse, the lower half of a row means directly
// after it, and the upper half means before it.
void TProfileTreeView::DragOverAt(const QPoint &point)
{
    QTreeWidgetItem *node = itemAt(point);
    if (!dragged || !node)
        return;
    for (QTreeWidgetItem *n = node; n; n = n->parent())
        if (n == dragged)
            return; // over itself or its own subtree
    const QRect rect = visualItemRect(node);
    const int h = rect.height();
    // Scrolls when the mouse is within one row of an edge. With a viewport of 200 and rows of 20,
    // y from 180 on scrolls down and y up to 20 scrolls up. The scroll bar counts rows in
    // ScrollPerItem mode and pixels otherwise, hence the two step sizes.
    if (point.y() >= viewport()->height() - h)
        verticalScrollBar()->setValue(verticalScrollBar()->value() + (verticalScrollMode() == ScrollPerItem ? 1 : h));
    else if (point.y() <= h)
        verticalScrollBar()->setValue(verticalScrollBar()->value() - (verticalScrollMode() == ScrollPerItem ? 1 : h));

    const int iconWidth = node->icon(0).isNull() ? 0 : iconSize().width() + 4;
    // Estimates where the visible text ends. With the row starting at 20, no icon and a text 50
    // wide the limit is 20 + 0 + 50 + 6 = 76, so x = 77 makes the dragged node a child and x = 76
    // goes on to the test of the halves.
    const int textRight = rect.left() + iconWidth + fontMetrics().horizontalAdvance(node->text(0)) + 6;
    if (point.x() > textRight) {
        // A node that is already a child here keeps its position; otherwise every small move would
        // send it to the end of the list.
        if (node != dragged->parent())
            MoveDragged(node, node->childCount());
        return;
    }
    if (point.y() > rect.center().y()) {
        // Being before the next node in tree order is the same as being after this one. For a node
        // with children that next node is its first child, so the dragged node becomes the new
        // first child instead of a sibling.
        QTreeWidgetItem *next = NextInTreeOrder(node);
        if (next == dragged)
            return;
        // Nothing follows, so the mouse is on the last node of the tree; the dragged node goes to
        // the end of the parent it has now.
        if (!next)
            MoveDragged(dragged->parent(), dragged->parent()->childCount());
        else if (next->parent())
            MoveDragged(next->parent(), next->parent()->indexOfChild(next));
        return;
    }
    if (!node->parent())
        return; // the root keeps its place at the top
    const bool last = IsLastChild(node);
    // The dragged node is already directly before this one. If it is the last child of its parent,
    // though, it sits at the end of another branch, and the move below is needed to bring it to
    // this level.
    if (!last && PrevInTreeOrder(node) == dragged && !IsLastChild(dragged))
        return;
    // A last child is treated differently from the others: the dragged node goes behind it, to the
    // end of the list.
    if (last)
        MoveDragged(node->parent(), node->parent()->childCount());
    else
        MoveDragged(node->parent(), node->parent()->indexOfChild(node));
}

// Undoes the preview when the mouse leaves the tree. The records have not been touched at this
// point, so putting the node back in its place is enough.
void TProfileTreeView::dragLeaveEvent(QDragLeaveEvent *event)
{
    event->accept();
    if (!dragged)
        return;
    if (dragged->parent() != enterParent || NextSibling(dragged) != enterNext)
        MoveDragged(enterParent, enterNext ? enterParent->indexOfChild(enterNext) : enterParent->childCount());
    dragged = nullptr;
}

// Makes the move final. Up to here only nodes were moved; now the record is taken out of one
// sibling list and put into another, so that both structures agree again. A drop at the place of
// entry changes nothing.
void TProfileTreeView::dropEvent(QDropEvent *event)
{
    if (!dragged) {
        event->ignore();
        return;
    }
    QTreeWidgetItem *parentNode = dragged->parent();
    if (parentNode != enterParent || NextSibling(dragged) != enterNext) {
        // The record follows the node: out of its old parent's child list,
        // into the new one at the node's position.
        _conprofile *p = TConnectionProfilesDlg::ProfileOf(dragged);
        _conprofile *oldParent = p->parent;
        // The children form a singly linked list, so the predecessor has to be found by walking,
        // and the first child is a case of its own. Unlinking must come before linking, since
        // p->nextsibling is overwritten below.
        if (oldParent->firstchild == p) {
            oldParent->firstchild = p->nextsibling;
        } else {
            _conprofile *before = oldParent->firstchild;
            while (before && before->nextsibling != p)
                before = before->nextsibling;
            if (before)
                before->nextsibling = p->nextsibling;
        }
        _conprofile *newParent = TConnectionProfilesDlg::ProfileOf(parentNode);
        p->parent = newParent;
        const int index = parentNode->indexOfChild(dragged);
        // The new neighbour is read from the nodes, which already show the final order. With A, B,
        // C and C dropped between A and B, unlinking leaves A, B; C has index 1, its predecessor
        // is A, and the list becomes A, C, B.
        if (index == 0) {
            p->nextsibling = newParent->firstchild;
            newParent->firstchild = p;
        } else {
            _conprofile *before = TConnectionProfilesDlg::ProfileOf(parentNode->child(index - 1));
            p->nextsibling = before->nextsibling;
            before->nextsibling = p;
        }
    }
    dragged = nullptr;
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

void TProfileTreeView::keyReleaseEvent(QKeyEvent *event)
{
    // The state of the Delete button carries the rules: it is disabled for the root and for a
    // multiple selection. While a name is being edited the key belongs to the editor.
    if (event->key() == Qt::Key_Delete && owner->DeleteBtn->isEnabled() && !LabelEditRunning()) {
        owner->DeleteBtnClick();
        return;
    }
    QTreeWidget::keyReleaseEvent(event);
}

// ---------------------------------------------------------------- construction

TConnectionProfilesDlg::TConnectionProfilesDlg(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("ConnectionProfilesDlg"));
    setWindowTitle(Caption);
    // Qt deletes the dialog after an accepted close, so FinishClose clears the global pointer
    // without waiting for the destructor.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The controls must exist before ConnectHandlers runs, because ConnectFields looks them up by
    // name.
    BuildControls();
    ConnectHandlers();
    SetPagesEnabled(false);
    resize(720, 460);
}

// After a normal close FinishClose has already released the records and the interactor and set the
// pointers to null. The work here is for a dialog that is destroyed without having been closed.
TConnectionProfilesDlg::~TConnectionProfilesDlg()
{
    EndProfileDrag();
    FreeProfiles(tree);
    tree = nullptr;
    delete interactor;
    if (ConnectionProfilesDlg == this)
        ConnectionProfilesDlg = nullptr;
}

void TConnectionProfilesDlg::BuildControls()
{
    auto *split = new QSplitter(this);
    ProfilesTree = new TProfileTreeView(this);
    split->addWidget(ProfilesTree);
    PageControl = new QTabWidget(split);
    PageControl->setObjectName(QStringLiteral("PageControl"));
    // The order of the tabs is tied to the table of help topics in keyReleaseEvent, which is
    // indexed by tab number. A new or moved page needs the same change there.
    PageControl->addTab(BuildLoginPage(), QStringLiteral("Lo&gin"));
    PageControl->addTab(SSHPage = BuildSshPage(), QStringLiteral("SS&H "));
    PageControl->addTab(BuildAppearancePage(), QStringLiteral("Appea&rance"));
    PageControl->addTab(BuildSoundPage(), QStringLiteral("So&und"));
    PageControl->addTab(BuildInputPage(), QStringLiteral("&Input"));
    PageControl->addTab(BuildOptionsPage(), QStringLiteral("&Options"));
    split->addWidget(PageControl);
    split->setStretchFactor(1, 1);

    AddBtn = Button(this, "AddBtn", "&Add");
    CloneBtn = Button(this, "CloneBtn", "&Clone");
    DeleteBtn = Button(this, "DeleteBtn", "&Delete");
    ConnectBtn = Button(this, "ConnectBtn", "Connect");
    ConnectBtn->setDefault(true);
    SCPBtn = Button(this, "SCPBtn", "&SCP");
    CloseBtn = Button(this, "CloseBtn", "C&lose");
    CancelBtn = Button(this, "CancelBtn", "Cancel");
    auto *buttons = new QHBoxLayout;
    for (QPushButton *b : {AddBtn, CloneBtn, DeleteBtn})
        buttons->addWidget(b);
    buttons->addStretch();
    for (QPushButton *b : {ConnectBtn, SCPBtn, CloseBtn, CancelBtn})
        buttons->addWidget(b);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(split, 1);
    layout->addLayout(buttons);

    // The entries share their slots with the buttons where a button exists. Their enabled state is
    // brought up to date by PreparePopup just before the menu opens.
    TreePopup = new QMenu(this);
    TreePopup->setObjectName(QStringLiteral("TreePopup"));
    PopupConnect = TreePopup->addAction(QStringLiteral("Connect"));
    TreePopup->setDefaultAction(PopupConnect);
    PopupSCP = TreePopup->addAction(QStringLiteral("SCP"));
    PopupConnectAll = TreePopup->addAction(QStringLiteral("Connect to all"));
    TreePopup->addSeparator();
    PopupAdd = TreePopup->addAction(QStringLiteral("&Add"));
    PopupClone = TreePopup->addAction(QStringLiteral("C&lone"));
    PopupDelete = TreePopup->addAction(QStringLiteral("&Delete"));
    TreePopup->addSeparator();
    PopupSortTree = TreePopup->addAction(QStringLiteral("Sort &Tree"));
    PopupExport = TreePopup->addAction(QStringLiteral("E&xport profile..."));
}

QWidget *TConnectionProfilesDlg::BuildLoginPage()
{
    auto *page = new QWidget;
    auto *grid = new QGridLayout(page);
    NameEdit = TextEdit(page, "NameEdit");
    NameLabel = Label(page, "Profile &name", NameEdit);
    AddRow(grid, NameLabel, NameEdit);
    HostOtherEdit = TextEdit(page, "HostOtherEdit");
    AddRow(grid, Label(page, "Hos&t", HostOtherEdit), HostOtherEdit);
    ProtocolOtherCombo = Combo(page, "ProtocolOtherCombo", {"Telnet", "SSH", "SCP", "Serial"});
    AddRow(grid, Label(page, "Protocol", ProtocolOtherCombo), ProtocolOtherCombo);
    PortOtherEdit = DigitsEdit(page, "PortOtherEdit");
    // The digits field and the serial port list share one grid cell. ShowProfile makes one of them
    // visible, depending on whether the profile is a serial one.
    SerialPortCombo = Combo(page, "SerialPortCombo", {});
    SerialPortCombo->setEditable(true);
    // A typed port must not enter the list by itself: the items have to match the ports given to
    // the model, apart from the one extra item that FillSerialPort keeps at the end.
    SerialPortCombo->setInsertPolicy(QComboBox::NoInsert);
    SerialPortCombo->lineEdit()->setMaxLength(MaxTextLength);
    SerialOptionsBtn = Button(page, "SerialOptionsBtn", "…");
    auto *portBox = new QHBoxLayout;
    portBox->addWidget(PortOtherEdit);
    portBox->addWidget(SerialPortCombo, 1);
    portBox->addWidget(SerialOptionsBtn);
    const int portRow = grid->rowCount();
    grid->addWidget(Label(page, "&Port", PortOtherEdit), portRow, 0);
    grid->addLayout(portBox, portRow, 1);
    TerminalTypeOtherCombo = Combo(page, "TerminalTypeOtherCombo", {"Linux", "VT100", "xterm"});
    UTF8Check = Check(page, "UTF8Check", "UTF-&8");
    AddRow(grid, Label(page, "Terminal type", TerminalTypeOtherCombo), TerminalTypeOtherCombo, UTF8Check);
    UserNameOtherEdit = TextEdit(page, "UserNameOtherEdit");
    AddRow(grid, Label(page, "Us&ername", UserNameOtherEdit), UserNameOtherEdit);
    PasswordOtherEdit = TextEdit(page, "PasswordOtherEdit");
    PasswordOtherEdit->setEchoMode(QLineEdit::Password);
    AddRow(grid, Label(page, "Pass&word", PasswordOtherEdit), PasswordOtherEdit);
    ConfirmUserPassCheck = Check(page, "ConfirmUserPassCheck", "Con&firm on connection");
    grid->addWidget(ConfirmUserPassCheck, grid->rowCount(), 1);
    SendCommandsBtn = Button(page, "SendCommandsBtn", "Send co&mmands...");
    grid->addWidget(SendCommandsBtn, grid->rowCount(), 1);
    grid->setRowStretch(grid->rowCount(), 1);
    return page;
}

QWidget *TConnectionProfilesDlg::BuildSshPage()
{
    auto *page = new QWidget;
    auto *grid = new QGridLayout(page);
    SSHVersionCombo = Combo(page, "SSHVersionCombo", {"Automatic", "Force SSH1", "Force SSH2"});
    // This label and the ones below are kept as members because ShowProfile greys them together
    // with their fields.
    SSHVersionLabel = Label(page, "SSH version", SSHVersionCombo);
    AddRow(grid, SSHVersionLabel, SSHVersionCombo);
    QStringList levels;
    for (int i = 0; i <= 9; ++i)
        levels << (i == 0 ? QStringLiteral("Level 0 - None")
                   : i == 9 ? QStringLiteral("Level 9 - Maximum (slowest)")
                            : QStringLiteral("Level %1").arg(i));
    SSHCompressionLevelOtherCombo = Combo(page, "SSHCompressionLevelOtherCombo", levels);
    SSHCompressionLabel = Label(page, "Compression", SSHCompressionLevelOtherCombo);
    AddRow(grid, SSHCompressionLabel, SSHCompressionLevelOtherCombo);
    SSHAuthorisationMethodOtherCombo = Combo(page, "SSHAuthorisationMethodOtherCombo",
                                             {"Public/Private key pair", "Automatic (default)", "Password",
                                              "Keyboard-Interactive (SSH2)"});
    SSHAuthorisationLabel = Label(page, "Authentication", SSHAuthorisationMethodOtherCombo);
    AddRow(grid, SSHAuthorisationLabel, SSHAuthorisationMethodOtherCombo);
    SSH1KeyPairCombo = Combo(page, "SSH1KeyPairCombo", {});
    SSH1KeyPairLabel = Label(page, "SSH&1 Key pair", SSH1KeyPairCombo);
    AddRow(grid, SSH1KeyPairLabel, SSH1KeyPairCombo);
    SSH2KeyPairCombo = Combo(page, "SSH2KeyPairCombo", {});
    SSH2KeyPairLabel = Label(page, "SSH&2 Key pair", SSH2KeyPairCombo);
    AddRow(grid, SSH2KeyPairLabel, SSH2KeyPairCombo);
    PortForwardingBtn = Button(page, "PortForwardingBtn", "&Forwarding...");
    grid->addWidget(PortForwardingBtn, grid->rowCount(), 1);
    grid->setRowStretch(grid->rowCount(), 1);
    return page;
}

QWidget *TConnectionProfilesDlg::BuildAppearancePage()
{
    auto *page = new QWidget;
    auto *grid = new QGridLayout(page);
    FontOtherEdit = TextEdit(page, "FontOtherEdit");
    // The text shows the face name of the chosen font and cannot be typed; a new font comes in
    // through FontChooseBtnClick.
    FontOtherEdit->setReadOnly(true);
    FontChooseBtn = Button(page, "FontChooseBtn", "...");
    AddRow(grid, Label(page, "Font", FontOtherEdit), FontOtherEdit, FontChooseBtn);
    ColourSchemeCombo = Combo(page, "ColourSchemeCombo", {});
    ColourSchemeEditBtn = Button(page, "ColourSchemeEditBtn", "...");
    AddRow(grid, Label(page, "Colour sche&me", ColourSchemeCombo), ColourSchemeCombo, ColourSchemeEditBtn);
    WindowTitleOtherEdit = TextEdit(page, "WindowTitleOtherEdit");
    AddRow(grid, Label(page, "&Window title", WindowTitleOtherEdit), WindowTitleOtherEdit);
    StatusBarEdit = TextEdit(page, "StatusBarEdit");
    AddRow(grid, Label(page, "Status &bar", StatusBarEdit), StatusBarEdit);
    BlinkingCursorCheck = Check(page, "BlinkingCursorCheck", "Blinking cursor");
    CursorCrosshairCheck = Check(page, "CursorCrosshairCheck", "Cursor crosshair");
    grid->addWidget(BlinkingCursorCheck, grid->rowCount(), 1);
    grid->addWidget(CursorCrosshairCheck, grid->rowCount(), 1);
    auto *size = new QGroupBox(QStringLiteral("Initial size"), page);
    auto *sizeBox = new QGridLayout(size);
    InitialSizeDefaultRadio = Radio(size, "InitialSizeDefaultRadio", "D&efault ");
    InitialSizeMaxedRadio = Radio(size, "InitialSizeMaxedRadio", "Ma&ximised");
    InitialSizeMinnedRadio = Radio(size, "InitialSizeMinnedRadio", "Mi&nimised");
    InitialSizeSpecificRadio = Radio(size, "InitialSizeSpecificRadio", "S&pecific:");
    InitialSizeXEdit = DigitsEdit(size, "InitialSizeXEdit");
    InitialSizeYEdit = DigitsEdit(size, "InitialSizeYEdit");
    sizeBox->addWidget(InitialSizeDefaultRadio, 0, 0);
    sizeBox->addWidget(InitialSizeMaxedRadio, 0, 1);
    sizeBox->addWidget(InitialSizeMinnedRadio, 1, 0);
    sizeBox->addWidget(InitialSizeSpecificRadio, 1, 1);
    sizeBox->addWidget(InitialSizeXEdit, 1, 2);
    sizeBox->addWidget(InitialSizeYEdit, 1, 3);
    grid->addWidget(size, grid->rowCount(), 0, 1, 3);
    ProfileIconBtn = Button(page, "ProfileIconBtn", "P&rofile Icon");
    auto *icons = new QMenu(ProfileIconBtn);
    // One action per icon, each capturing its own number by value, so that the choice arrives in
    // ProfileIconChosen as an index into the icons.
    for (int i = 0; i < ProfileIconCount(); ++i)
        icons->addAction(ProfileIcon(i), QString(), this, [this, i] { ProfileIconChosen(i); });
    ProfileIconBtn->setMenu(icons);
    grid->addWidget(ProfileIconBtn, grid->rowCount(), 1);
    grid->setRowStretch(grid->rowCount(), 1);
    return page;
}

QWidget *TConnectionProfilesDlg::BuildSoundPage()
{
    auto *page = new QWidget;
    auto *box = new QVBoxLayout(page);
    PlaySoundCheck = Check(page, "PlaySoundCheck", "&Play sound for terminal bell");
    WinDefaultRadio = Radio(page, "WinDefaultRadio", "&Windows default beep");
    PCSpeakerRadio = Radio(page, "PCSpeakerRadio", "PC sp&eaker");
    CustomRadio = Radio(page, "CustomRadio", "Cus&tom");
    BeepSoundEdit = TextEdit(page, "BeepSoundEdit");
    BeepSoundChangeBtn = Button(page, "BeepSoundChangeBtn", "...");
    BeepSoundPlayBtn = Button(page, "BeepSoundPlayBtn", "Play");
    auto *file = new QHBoxLayout;
    file->addWidget(BeepSoundEdit, 1);
    file->addWidget(BeepSoundChangeBtn);
    file->addWidget(BeepSoundPlayBtn);
    for (QWidget *w : std::initializer_list<QWidget *>{PlaySoundCheck, WinDefaultRadio, PCSpeakerRadio, CustomRadio})
        box->addWidget(w);
    box->addLayout(file);
    box->addStretch();
    return page;
}

QWidget *TConnectionProfilesDlg::BuildInputPage()
{
    auto *page = new QWidget;
    auto *grid = new QGridLayout(page);
    InputSchemeCombo = Combo(page, "InputSchemeCombo", {});
    InputSchemeEditBtn = Button(page, "InputSchemeEditBtn", "...");
    AddRow(grid, Label(page, "Input scheme", InputSchemeCombo), InputSchemeCombo, InputSchemeEditBtn);
    InputBarCheck = Check(page, "InputBarCheck", "I&nput bar");
    AltAsMetaCheck = Check(page, "AltAsMetaCheck", "Use Alt as &Meta");
    PFKeyCheck = Check(page, "PFKeyCheck", "PF1 to PF4 on &keypad");
    BS127Check = Check(page, "BS127Check", "Send Backs&pace as Ctrl-?");
    BSToDelCheck = Check(page, "BSToDelCheck", "&Backspace to Delete");
    DelToBSCheck = Check(page, "DelToBSCheck", "Delete &to Backspace");
    for (QCheckBox *c : {InputBarCheck, AltAsMetaCheck, PFKeyCheck, BS127Check, BSToDelCheck, DelToBSCheck})
        grid->addWidget(c, grid->rowCount(), 0, 1, 3);
    grid->setRowStretch(grid->rowCount(), 1);
    return page;
}

QWidget *TConnectionProfilesDlg::BuildOptionsPage()
{
    auto *page = new QWidget;
    auto *box = new QVBoxLayout(page);
    DisableSOCKSCheck = Check(page, "DisableSOCKSCheck", "Don't use SOCKS ser&ver");
    LoggingCheck = Check(page, "LoggingCheck", "Lo&g text by default");
    AutoConnectCheck = Check(page, "AutoConnectCheck", "Connect &when Corvantel starts");
    DontAllowConnectionCheck = Check(page, "DontAllowConnectionCheck", "Do&n't allow connection");
    auto *action = new QGroupBox(QStringLiteral("Connect action"), page);
    auto *actionBox = new QVBoxLayout(action);
    ConnectThisProfileRadio = Radio(action, "ConnectThisProfileRadio", "Connect to this &profile");
    ConnectFirstChildRadio = Radio(action, "ConnectFirstChildRadio", "Connect to &first child");
    ConnectAllChildrenRadio = Radio(action, "ConnectAllChildrenRadio", "Connect &to all children");
    for (QRadioButton *r : {ConnectThisProfileRadio, ConnectFirstChildRadio, ConnectAllChildrenRadio})
        actionBox->addWidget(r);
    AdvancedOptionsBtn = Button(page, "AdvancedOptionsBtn", "Advanc&ed...");
    for (QWidget *w : std::initializer_list<QWidget *>{DisableSOCKSCheck, LoggingCheck, AutoConnectCheck,
                                                       DontAllowConnectionCheck, action, AdvancedOptionsBtn})
        box->addWidget(w);
    box->addStretch();
    return page;
}

void TConnectionProfilesDlg::ConnectHandlers()
{
    // The order of the two calls matters: ProfilesTreeChange decides by the size and content of
    // selectionOrder, which TrackSelectionOrder has to update first.
    connect(ProfilesTree, &QTreeWidget::itemSelectionChanged, this, [this] {
        TrackSelectionOrder();
        ProfilesTreeChange();
    });
    connect(ProfilesTree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem *n) { NodeExpandedChanged(n, true); });
    connect(ProfilesTree, &QTreeWidget::itemCollapsed, this,
            [this](QTreeWidgetItem *n) { NodeExpandedChanged(n, false); });
    connect(ProfilesTree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem *n) { NodeRenamed(n); });
    connect(ProfilesTree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *n) { NodeDoubleClicked(n); });
    connect(ProfilesTree, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        // A right click on a node outside the selection selects that node alone, so that the menu
        // acts on what was clicked. On a selected node the whole selection stays.
        if (QTreeWidgetItem *n = ProfilesTree->itemAt(at); n && !n->isSelected()) {
            ProfilesTree->clearSelection();
            ProfilesTree->setCurrentItem(n);
        }
        PreparePopup()->popup(ProfilesTree->viewport()->mapToGlobal(at));
    });

    connect(AddBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::AddBtnClick);
    connect(CloneBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::CloneBtnClick);
    connect(DeleteBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::DeleteBtnClick);
    connect(ConnectBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::ConnectBtnClick);
    connect(SCPBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::SCPBtnClick);
    connect(CloseBtn, &QPushButton::clicked, this, [this] { CloseBtnClick(); });
    connect(CancelBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::CancelBtnClick);
    connect(PopupConnect, &QAction::triggered, this, &TConnectionProfilesDlg::ConnectBtnClick);
    connect(PopupSCP, &QAction::triggered, this, &TConnectionProfilesDlg::SCPBtnClick);
    connect(PopupConnectAll, &QAction::triggered, this, &TConnectionProfilesDlg::ConnectToAllClick);
    connect(PopupAdd, &QAction::triggered, this, &TConnectionProfilesDlg::AddBtnClick);
    connect(PopupClone, &QAction::triggered, this, &TConnectionProfilesDlg::CloneBtnClick);
    connect(PopupDelete, &QAction::triggered, this, &TConnectionProfilesDlg::DeleteBtnClick);
    connect(PopupSortTree, &QAction::triggered, this, &TConnectionProfilesDlg::SortTreeClick);
    connect(PopupExport, &QAction::triggered, this, &TConnectionProfilesDlg::ExportProfileClick);

    // The buttons of the pages; the setting controls are the table's.
    connect(FontChooseBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::FontChooseBtnClick);
    connect(ColourSchemeEditBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::ColourSchemeEditBtnClick);
    connect(BeepSoundChangeBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::BeepSoundChangeBtnClick);
    connect(BeepSoundPlayBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::BeepSoundPlayBtnClick);
    connect(InputSchemeEditBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::InputSchemeEditBtnClick);
    connect(PortForwardingBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::PortForwardingBtnClick);
    connect(SendCommandsBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::SendCommandsBtnClick);
    connect(AdvancedOptionsBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::AdvancedOptionsBtnClick);
    connect(SerialOptionsBtn, &QPushButton::clicked, this, &TConnectionProfilesDlg::SerialOptionsBtnClick);
    // The focus events of these two fields open and close the template tips, see eventFilter.
    WindowTitleOtherEdit->installEventFilter(this);
    StatusBarEdit->installEventFilter(this);
    ConnectFields();
}

// ---------------------------------------------------------------- showing and filling

void TConnectionProfilesDlg::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (shownOnce)
        return;
    // The load runs on the first show only. Running it again when a hidden window reappears would
    // replace the edits with the stored profiles.
    shownOnce = true;
    FormShow();
}

// Loads everything the editor needs, in an order that matters: the lists of schemes and key pairs
// come before the first ShowProfile, because filling a combo selects an item by index and would be
// cut off by a list that is still empty.
void TConnectionProfilesDlg::FormShow()
{
    interactor = new InteractorGUI(nullptr, ProgramSocketHolder());
    ListSerialPorts();
    filling = true;
    LoadColourSchemes();
    LoadInputSchemes();

    // The state of the file as loaded: closing must not silently replace
    // what another instance stores meanwhile. A save made by the load itself
    // (an older file brought up to date) is this editor's own.
    loadedState = CurrentProfilesFileState();
    // The counter tells whether LoadProfiles wrote the file itself; in that case the state taken
    // before the load is out of date and is replaced by that of the save.
    const uint64_t savesBefore = ProfilesSaveCount();
    _conprofile *loaded = LoadProfiles(interactor);
    if (ProfilesSaveCount() != savesBefore)
        loadedState = LastSavedProfilesFileState();
    // Cancelling goes back to this value, so that ids given to profiles added and then discarded
    // can be used again.
    rememberedNextId = NextProfileId();
    // Without records tree stays null and the pages stay disabled. StoreTree then has nothing to
    // write and lets the window close.
    if (!loaded) {
        filling = false;
        return;
    }
    tree = GetRootProfile(loaded);
    FillKeypairCombos();
    FillTree(tree, nullptr);
    PageControl->setCurrentIndex(0);
    // FillTree has made the root the current node, but with showing set, so the pages were not
    // filled by the selection and have to be filled here.
    ShowProfile(tree);

    platform::RegistryKey key;
    if (key.OpenKeyReadOnly(QLatin1Char('\\') + QLatin1String(platform::ProductKey))) {
        const auto top = key.ReadInteger(QStringLiteral("ProfileMDITop"));
        const auto left = key.ReadInteger(QStringLiteral("ProfileMDILeft"));
        const auto height = key.ReadInteger(QStringLiteral("ProfileHeight"));
        const auto width = key.ReadInteger(QStringLiteral("ProfileWidth"));
        // The position is used only if all four values are there. They are stored unsigned: a left
        // edge of -8 is kept as 4294967288, and the cast to int32_t turns it back into -8.
        if (top && left && height && width)
            RestoreFormBounds(this, int32_t(*left), int32_t(*top), int32_t(*width), int32_t(*height));
    }
    ProfilesTree->setFocus();
    filling = false;
}

// Builds both lists in one pass and gives the model the ids in the same order. Item 0, the entry
// for no key, has no id, so the key at item 2 is the second id of its list.
void TConnectionProfilesDlg::FillKeypairCombos()
{
    const bool wasFilling = filling;
    filling = true;
    for (QComboBox *combo : {SSH1KeyPairCombo, SSH2KeyPairCombo}) {
        combo->clear();
        combo->addItem(QStringLiteral("None selected"));
    }
    std::vector<uint32_t> ssh1, ssh2;
    for (int i = 1; i <= GetKeypairCount(); ++i) {
        if (const Keypair *k = GetKeypair(i)) {
            // Every type other than Ssh1Rsa goes to the SSH2 list.
            const bool isSsh1 = k->type == KeypairType::Ssh1Rsa;
            (isSsh1 ? SSH1KeyPairCombo : SSH2KeyPairCombo)->addItem(k->comment);
            (isSsh1 ? ssh1 : ssh2).push_back(uint32_t(k->id));
        }
    }
    model.SetKeypairs(std::move(ssh1), std::move(ssh2));
    filling = wasFilling;
}

// The model gets the ports in the order of the combo, so that an index means the same port in
// both. Clearing the list also removes the extra item of FillSerialPort, hence the reset of its
// flag.
void TConnectionProfilesDlg::ListSerialPorts()
{
    const QStringList ports = platform::ListSerialPorts();
    SerialPortCombo->clear();
    SerialPortCombo->addItems(ports);
    model.SetSerialPorts(std::vector<QString>(ports.begin(), ports.end()));
    extraSerialItem = false;
}

// Fills the combo and collects the tag of each scheme at the same position, since a profile refers
// to a scheme by tag while the combo works with positions.
void TConnectionProfilesDlg::LoadColourSchemes()
{
    const platform::RegistryIniFile ini(QString::fromLatin1(platform::ProductKey));
    int32_t builtIn = 0;
    const QStringList sections = ColourSchemes::Sections(ini, &builtIn);
    ColourSchemeCombo->clear();
    std::vector<int32_t> tags;
    int32_t largest = 0;
    for (const QString &s : sections) {
        // A scheme without a stored tag gets one more than the largest seen so far: the tags 3,
        // missing, missing are read as 3, 4, 5.
        const int32_t tag = ini.ReadInteger(s, QStringLiteral("Tag"), largest + 1);
        largest = std::max(largest, tag);
        ColourSchemeCombo->addItem(ini.ReadString(s, QStringLiteral("Name"), QStringLiteral("<error>")));
        tags.push_back(tag);
    }
    // With no stored scheme at all the list still has one entry, so that a choice is possible and
    // the list of tags is not empty.
    if (tags.empty()) {
        ColourSchemeCombo->addItem(QStringLiteral("Default"));
        tags.push_back(1);
    }
    model.SetColourSchemes(std::move(tags), builtIn);
    rememberedNextId = NextProfileId();
}

// Works like LoadColourSchemes, but the sections are numbered from 0 to count - 1 and there is no
// count of built-in schemes.
void TConnectionProfilesDlg::LoadInputSchemes()
{
    const platform::RegistryIniFile ini(QString::fromLatin1(platform::ProductKey));
    const int32_t count = InputSchemes::StoredCount(ini);
    InputSchemeCombo->clear();
    std::vector<int32_t> tags;
    int32_t largest = 0;
    for (int32_t i = 0; i < count; ++i) {
        const QString s = QStringLiteral("InputScheme%1").arg(i);
        const int32_t tag = ini.ReadInteger(s, QStringLiteral("Tag"), largest + 1);
        largest = std::max(largest, tag);
        InputSchemeCombo->addItem(ini.ReadString(s, QStringLiteral("Name"), QStringLiteral("<error>")));
        tags.push_back(tag);
    }
    if (tags.empty()) {
        InputSchemeCombo->addItem(QStringLiteral("Default"));
        tags.push_back(1);
    }
    model.SetInputSchemes(std::move(tags));
    rememberedNextId = NextProfileId();
}

// The record pointer is kept in the node's user data as an integer, and the node does not own it.
// Null comes back for a null node and for a node without data.
_conprofile *TConnectionProfilesDlg::ProfileOf(const QTreeWidgetItem *node)
{
    return node ? reinterpret_cast<_conprofile *>(node->data(0, Qt::UserRole).value<quintptr>()) : nullptr;
}

// Searches the whole tree, folded branches included, so the cost grows with the number of
// profiles. Null means that no node stands for this record.
QTreeWidgetItem *TConnectionProfilesDlg::NodeOf(const _conprofile *profile) const
{
    for (QTreeWidgetItemIterator it(ProfilesTree); *it; ++it)
        if (ProfileOf(*it) == profile)
            return *it;
    return nullptr;
}

// The image depends on the name as well as on the icon number, which is why the places that rename
// a profile call this too. The name BOMB, in exactly this case, shows icon 2 normally and icon 3
// while selected.
void TConnectionProfilesDlg::SetNodeImages(QTreeWidgetItem *node, const _conprofile *profile)
{
    QIcon icon = ProfileIcon(profile->icon);
    if (profile->name == QLatin1String("BOMB")) {
        icon = QIcon();
        icon.addPixmap(ProfileIcon(2).pixmap(16), QIcon::Normal);
        icon.addPixmap(ProfileIcon(3).pixmap(16), QIcon::Selected);
    }
    node->setIcon(0, icon);
}

// Adds nodes for a list of siblings and, by recursion, for everything below them. Without a parent
// the whole tree is rebuilt. The two guards are saved and restored instead of cleared, because the
// calls nest and callers may have set them already.
void TConnectionProfilesDlg::FillTree(_conprofile *list, QTreeWidgetItem *parent)
{
    const bool wasShowing = showing;
    const bool wasFilling = filling;
    showing = true;
    filling = true;
    if (!parent) {
        model.EndRuns();
        // The order list holds bare node pointers, which clear() on the next line makes invalid.
        selectionOrder.clear();
        ProfilesTree->clear();
    }
    for (_conprofile *p = list; p; p = p->nextsibling) {
        auto *node = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(ProfilesTree);
        node->setText(0, p->name);
        node->setData(0, Qt::UserRole, QVariant::fromValue(quintptr(p)));
        node->setFlags(node->flags() | Qt::ItemIsEditable);
        SetNodeImages(node, p);
        FillTree(p->firstchild, node);
        // A top-level node is opened whatever its flag says, and becomes the current node. The
        // others follow their Expanded flag.
        if (!parent) {
            node->setExpanded(true);
            ProfilesTree->setCurrentItem(node);
        } else if (p->flags & ProfileFlag::Expanded) {
            node->setExpanded(true);
        }
    }
    showing = wasShowing;
    filling = wasFilling;
}

void TConnectionProfilesDlg::SetPagesEnabled(bool enabled)
{
    for (int i = 0; i < PageControl->count(); ++i)
        PageControl->widget(i)->setEnabled(enabled);
}

// Puts a record on the pages, or empties the editor when p is null. The showing flag makes a
// nested call return at once, so that signals raised while the controls change cannot start a
// second pass.
void TConnectionProfilesDlg::ShowProfile(_conprofile *p)
{
    if (showing)
        return;
    showing = true;
    const bool wasFilling = filling;
    filling = true;
    // The model switches first: the page state and the values read by FillField below come from
    // it.
    model.Show(p);
    shown = p;
    SetPagesEnabled(p != nullptr);
    // With no profile the buttons are left as they are; ProfilesTreeChange sets them after this
    // call.
    if (!p) {
        filling = wasFilling;
        showing = false;
        return;
    }
    const ProfilePageState state = model.PageState();

    // A focused button loses the focus when it is disabled, so the focus is moved to Close
    // beforehand.
    if (!state.connectable && (ConnectBtn->hasFocus() || SCPBtn->hasFocus()))
        CloseBtn->setFocus();
    ConnectBtn->setEnabled(state.connectable);
    SCPBtn->setEnabled(state.scp);
    ConnectFirstChildRadio->setEnabled(state.connectable && state.hasChildren);
    ConnectAllChildrenRadio->setEnabled(state.connectable && state.hasChildren);
    ConnectThisProfileRadio->setEnabled(state.connectable);
    // The root can be neither renamed, cloned nor deleted.
    for (QWidget *w : std::initializer_list<QWidget *>{NameEdit, NameLabel, CloneBtn, DeleteBtn})
        w->setEnabled(!state.root);
    PopupClone->setEnabled(!state.root);
    PopupDelete->setEnabled(!state.root);
    for (QWidget *w : std::initializer_list<QWidget *>{WinDefaultRadio, PCSpeakerRadio, CustomRadio, BeepSoundEdit,
                                                       BeepSoundChangeBtn})
        w->setEnabled(state.bell);
    for (QWidget *w :
         std::initializer_list<QWidget *>{SSH1KeyPairCombo, SSH1KeyPairLabel, SSH2KeyPairCombo, SSH2KeyPairLabel})
        w->setEnabled(state.keypairs);
    SSHPage->setEnabled(state.sshLike);
    for (QWidget *w : std::initializer_list<QWidget *>{SSHVersionCombo, SSHVersionLabel, SSHCompressionLevelOtherCombo,
                                                       SSHCompressionLabel, SSHAuthorisationMethodOtherCombo,
                                                       SSHAuthorisationLabel})
        w->setEnabled(state.sshLike);
    PortForwardingBtn->setEnabled(state.forwarding);

    for (const ProfileField &field : ProfileEditorFields())
        FillField(field);
    UpdatePlayButton();

    // The focus has to be read before the controls are hidden, since hiding a focused control
    // moves the focus elsewhere. It then passes to the counterpart, so that a change of protocol
    // does not throw the user out of the port field.
    const bool focusOnPort = PortOtherEdit->hasFocus();
    const bool focusOnSerial = SerialPortCombo->hasFocus() || SerialOptionsBtn->hasFocus();
    SerialPortCombo->setVisible(state.serial);
    SerialOptionsBtn->setVisible(state.serial);
    PortOtherEdit->setVisible(!state.serial);
    if (state.serial && focusOnPort)
        SerialPortCombo->setFocus();
    else if (!state.serial && focusOnSerial)
        PortOtherEdit->setFocus();

    filling = wasFilling;
    showing = false;
}

// Play needs a profile whose bell sound is not turned off and whose path names an existing file.
// The file is looked up on disk at each call, so a missing file disables the button even if the
// text has not changed.
void TConnectionProfilesDlg::UpdatePlayButton()
{
    BeepSoundPlayBtn->setEnabled(shown && !(shown->flags & ProfileFlag::NoBellSound) && !shown->beepsound.isEmpty() &&
                                 QFileInfo(shown->beepsound).isFile());
}

// ---------------------------------------------------------------- the tree

void TConnectionProfilesDlg::TrackSelectionOrder()
{
    // Keeps the nodes in the order in which the user selected them, which is the order
    // ConnectBtnClick uses. Selecting C, then adding A gives C, A; dropping C and adding it again
    // gives A, C.
    const QList<QTreeWidgetItem *> selected = ProfilesTree->selectedItems();
    std::erase_if(selectionOrder, [&](QTreeWidgetItem *n) { return !selected.contains(n); });
    // Qt reports a range selection in no particular order: newly selected
    // nodes join in tree order.
    for (QTreeWidgetItemIterator it(ProfilesTree, QTreeWidgetItemIterator::Selected); *it; ++it)
        if (std::find(selectionOrder.begin(), selectionOrder.end(), *it) == selectionOrder.end())
            selectionOrder.push_back(*it);
}

// One selected node shows its profile. With none or several the pages are emptied and disabled,
// and actions for a single profile are switched off.
void TConnectionProfilesDlg::ProfilesTreeChange()
{
    if (showing)
        return;
    const auto count = selectionOrder.size();
    if (count == 1) {
        // Everything is enabled first, because ShowProfile leaves the Add button alone and then
        // narrows the others to what the profile allows.
        for (QWidget *w : std::initializer_list<QWidget *>{AddBtn, CloneBtn, DeleteBtn, ConnectBtn, SCPBtn})
            w->setEnabled(true);
        PopupAdd->setEnabled(true);
        ShowProfile(ProfileOf(selectionOrder.front()));
        return;
    }
    ShowProfile(nullptr);
    for (QWidget *w : std::initializer_list<QWidget *>{AddBtn, CloneBtn, DeleteBtn})
        w->setEnabled(false);
    PopupAdd->setEnabled(false);
    PopupClone->setEnabled(false);
    PopupDelete->setEnabled(false);
    // Set after ShowProfile(nullptr), which returns early and would leave the state of the profile
    // shown before. Several selected nodes can be connected, an empty selection cannot.
    ConnectBtn->setEnabled(count > 1);
    SCPBtn->setEnabled(count > 1);
}

// Copies folding into the record's flag, so that it is stored with the profile and survives a
// rebuild of the tree.
void TConnectionProfilesDlg::NodeExpandedChanged(QTreeWidgetItem *node, bool expanded)
{
    _conprofile *p = ProfileOf(node);
    if (!p)
        return;
    if (!expanded && !node->parent()) {
        // The top level never folds.
        QSignalBlocker block(ProfilesTree);
        node->setExpanded(true);
        return;
    }
    // While nodes are being built, the expansion comes from the flags and must not be written
    // back.
    if (filling)
        return;
    p->flags = expanded ? (p->flags | ProfileFlag::Expanded) : (p->flags & ~uint32_t(ProfileFlag::Expanded));
}

// Reacts to itemChanged, which also reports new icons and other data. Comparing the text with the
// stored name leaves the real renames.
void TConnectionProfilesDlg::NodeRenamed(QTreeWidgetItem *node)
{
    _conprofile *p = ProfileOf(node);
    if (filling || !p || node->text(0) == p->name)
        return;
    QString name = node->text(0).left(MaxTextLength);
    if (!p->parent) {
        // The root keeps its name.
        const QSignalBlocker block(ProfilesTree);
        node->setText(0, p->name);
        return;
    }
    p->name = name;
    // The name has to be stored before this call, since the image is chosen by it.
    SetNodeImages(node, p);
    if (p == shown) {
        // Without the blocker the new text would come back through textChanged as a second edit of
        // the same name.
        const QSignalBlocker block(NameEdit);
        NameEdit->setText(name);
    }
}

// Connects if the profile allows it. Otherwise the node acts like a folder and is folded or
// opened; the top-level node is left out because it stays open.
void TConnectionProfilesDlg::NodeDoubleClicked(QTreeWidgetItem *node)
{
    const _conprofile *p = ProfileOf(node);
    if (!p)
        return;
    if (!(p->flags & ProfileFlag::DontAllowConnection)) {
        ConnectBtnClick();
        return;
    }
    if (node->childCount() && node->parent())
        node->setExpanded(!node->isExpanded());
}

// Adds a child to the current profile, first as a record and then as a node, and selects it. The
// node is appended as the last child, so it matches the records only if AddChildProfile also puts
// the new one last.
void TConnectionProfilesDlg::AddBtnClick()
{
    QTreeWidgetItem *node = ProfilesTree->currentItem();
    _conprofile *selected = ProfileOf(node);
    if (!selected || selectionOrder.size() > 1)
        return;
    model.EndRuns();
    _conprofile *p = AddChildProfile(selected);
    if (!p)
        return;
    // Setting the text and the icon raises itemChanged, which must not be taken for a rename by
    // the user.
    filling = true;
    auto *child = new QTreeWidgetItem(node);
    child->setText(0, p->name);
    child->setData(0, Qt::UserRole, QVariant::fromValue(quintptr(p)));
    child->setFlags(child->flags() | Qt::ItemIsEditable);
    SetNodeImages(child, p);
    filling = false;
    // Done with filling off again, so that NodeExpandedChanged notes the opened parent in its
    // record.
    node->setExpanded(true);
    ProfilesTree->clearSelection();
    // The selection signal leads to ShowProfile, which fills the pages with the new profile.
    ProfilesTree->setCurrentItem(child);
    PageControl->setCurrentIndex(0);
    NameEdit->setEnabled(true);
    NameLabel->setEnabled(true);
    HostOtherEdit->setFocus();
}

// Copies the profile with its subtree and shows the copy right below the original. The selection
// stays on the original.
void TConnectionProfilesDlg::CloneBtnClick()
{
    QTreeWidgetItem *node = ProfilesTree->currentItem();
    _conprofile *source = ProfileOf(node);
    if (!source || !source->parent || selectionOrder.size() > 1)
        return;
    model.EndRuns();
    _conprofile *copy = CloneProfileTree(source);
    if (!copy)
        return;
    QTreeWidgetItem *parent = node->parent();
    const bool wasFilling = filling;
    filling = true;
    auto *holder = new QTreeWidgetItem;
    parent->insertChild(parent->indexOfChild(node) + 1, holder);
    holder->setText(0, copy->name);
    holder->setData(0, Qt::UserRole, QVariant::fromValue(quintptr(copy)));
    holder->setFlags(holder->flags() | Qt::ItemIsEditable);
    SetNodeImages(holder, copy);
    FillTree(copy->firstchild, holder);
    // FillTree has dealt with the children only. The copy's own node was built here, so its
    // expansion has to be restored here as well.
    if (copy->flags & ProfileFlag::Expanded)
        holder->setExpanded(true);
    filling = wasFilling;
}

// Removes a profile with its subtree after a question. The rest is about pointers: the model, the
// page, the selection order and the node must all let go of the record before it is freed.
void TConnectionProfilesDlg::DeleteBtnClick()
{
    QTreeWidgetItem *node = ProfilesTree->currentItem();
    _conprofile *p = ProfileOf(node);
    if (!p || !p->parent || selectionOrder.size() > 1)
        return;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Delete profile? - Corvantel"),
                    QStringLiteral("Are you sure you want to delete this profile%1").arg(DeleteQuestionEnding(p)),
                    QMessageBox::Yes | QMessageBox::No, this);
    if (box.exec() != QMessageBox::Yes)
        return;
    model.EndRuns();
    // Deleting the current node makes Qt choose another one. With showing set, that selection
    // change does not fill the pages while the tree is half changed.
    showing = true;
    shown = nullptr;
    model.Show(nullptr);
    std::erase(selectionOrder, node);
    // Deletes the nodes of the whole subtree. It comes before the records are freed, so that no
    // node is left with a dangling pointer.
    delete node;
    DeleteProfileTree(p);
    showing = false;
    // Qt may leave a current node that is not selected. It is selected here, so that the editor
    // shows a profile again.
    if (ProfilesTree->selectedItems().isEmpty() && ProfilesTree->currentItem())
        ProfilesTree->currentItem()->setSelected(true);
    // The selection change during the deletion was ignored, so both steps are repeated by hand.
    TrackSelectionOrder();
    ProfilesTreeChange();
}

// Sorting is offered for exactly one selected profile, and only if its children are out of order.
bool TConnectionProfilesDlg::SortTreeEnabled() const
{
    return selectionOrder.size() == 1 && ChildrenNeedSorting(ProfileOf(selectionOrder.front()));
}

// Sorts the records and then rebuilds all nodes from them, as the nodes have no order of their own
// to sort by. The old nodes are gone afterwards, so the selection returns to the root.
void TConnectionProfilesDlg::SortTreeClick()
{
    _conprofile *p = ProfileOf(ProfilesTree->currentItem());
    if (!p)
        return;
    SortChildren(p);
    filling = true;
    FillTree(tree, nullptr);
    filling = false;
    ProfilesTree->setCurrentItem(ProfilesTree->topLevelItem(0));
    TrackSelectionOrder();
    ShowProfile(tree);
}

void TConnectionProfilesDlg::ExportProfileClick()
{
    _conprofile *p = shown;
    if (!p)
        return;
    const QString path =
        AskXmlProfilesFile(this, QStringLiteral("Save profile '%1' as XML - Corvantel").arg(p->name), true);
    if (path.isEmpty())
        return;
    // The profile with its subtree, not its following siblings.
    _conprofile *next = p->nextsibling;
    p->nextsibling = nullptr;
    ExportProfilesXml(path, p, interactor);
    // The following siblings hang on this one pointer. Until it is back in place they are cut off
    // from the tree, so nothing may leave the function between the cut and this line.
    p->nextsibling = next;
}

// Imports below the root of the open tree, with StoreTree as the save step, so that the check for
// foreign changes applies here too. Without a loaded tree nothing happens.
void TConnectionProfilesDlg::ImportProfiles(const QString &path)
{
    if (!tree)
        return;
    std::vector<_conprofile *> imported;
    ImportProfilesXml(interactor, tree, path, [this](_conprofile *) { return StoreTree(); }, &imported);
    // FillTree follows nextsibling from the first imported profile. The new profiles must
    // therefore be linked one after another at the end of the root's children, or existing ones
    // would be shown twice.
    if (!imported.empty())
        FillTree(imported.front(), NodeOf(tree));
}

// Creates the data for a drag and remembers it together with the node. The pointer doubles as
// proof of origin: dragEnterEvent accepts a drag only if its data is this very object. The root
// gives null and so no drag.
QMimeData *TConnectionProfilesDlg::StartProfileDrag(QTreeWidgetItem *node)
{
    _conprofile *p = ProfileOf(node);
    if (!p || !p->parent)
        return nullptr;
    EndProfileDrag();
    dragNode = node;
    dragData = new ProfileDataObject(p->name, p->id);
    return dragData;
}

// Forgets the current drag. The argument tells whether the data is still the editor's to delete;
// after a QDrag has taken it over, it must be false.
void TConnectionProfilesDlg::EndProfileDrag(bool owned)
{
    if (owned)
        delete dragData;
    dragData = nullptr;
    dragNode = nullptr;
}

QMimeData *TConnectionProfilesDlg::DragInProgress() const { return dragData; }

// The buttons already reflect the selection and the profile, so their states are copied instead of
// being worked out a second time.
QMenu *TConnectionProfilesDlg::PreparePopup()
{
    PopupConnect->setEnabled(ConnectBtn->isEnabled());
    PopupSCP->setEnabled(SCPBtn->isEnabled());
    PopupSortTree->setEnabled(SortTreeEnabled());
    PopupAdd->setEnabled(AddBtn->isEnabled());
    PopupClone->setEnabled(CloneBtn->isEnabled());
    PopupDelete->setEnabled(DeleteBtn->isEnabled());
    PopupConnectAll->setEnabled(true);
    PopupExport->setEnabled(shown && ProfilesTree->selectedItems().size() <= 1);
    return TreePopup;
}

// ---------------------------------------------------------------- connecting

bool TConnectionProfilesDlg::ConnectSelected(bool asSCP, bool allChildren, const std::vector<_conprofile *> &targets)
{
    // Connects to the targets in the given order and closes the editor if at least one connection
    // was started. The result tells whether any was, not whether the editor has closed.
    if (!MainForm || !tree || targets.empty())
        return false;
    if (TestGlobalFlag(GlobalFlag::EmulateSDI)) {
        // The new instance reads the profile from the file.
        if (!StoreTree())
            return false;
    }
    bool started = false;
    // The call stands to the left of || on purpose. The other way round, the first success would
    // short-circuit the expression and the remaining targets would not be connected.
    for (_conprofile *p : targets)
        started = MainForm->ConnectProfile(p, tree, allChildren, 0, QString(), QString(), asSCP, allChildren) || started;
    if (started) {
        // Closing stores the tree and can be refused. The main window is brought forward only when
        // the editor is really gone.
        if (CloseBtnClick())
            MainForm->activateWindow();
    }
    return started;
}

void TConnectionProfilesDlg::ConnectBtnClick()
{
    // Connect is the default button, so Enter in the name editor can arrive here. It then ends the
    // rename and does not connect.
    if (ProfilesTree->LabelEditRunning()) {
        ProfilesTree->EndLabelEdit();
        return;
    }
    std::vector<_conprofile *> targets;
    // Profiles that do not allow a connection are left out of a multiple selection. If none
    // remain, ConnectSelected returns without closing the editor.
    for (QTreeWidgetItem *n : selectionOrder)
        if (_conprofile *p = ProfileOf(n); p && !(p->flags & ProfileFlag::DontAllowConnection))
            targets.push_back(p);
    ConnectSelected(false, false, targets);
}

void TConnectionProfilesDlg::SCPBtnClick()
{
    if (_conprofile *p = ProfileOf(ProfilesTree->currentItem()))
        ConnectSelected(true, false, {p});
}

void TConnectionProfilesDlg::ConnectToAllClick()
{
    if (_conprofile *p = ProfileOf(ProfilesTree->currentItem()))
        ConnectSelected(false, true, {p});
}

// ---------------------------------------------------------------- closing

bool TConnectionProfilesDlg::StoreTree()
{
    // True means that closing may go on, which includes the case of no tree after a cancel or a
    // failed load. False means that nothing was stored and the edits must be kept.
    if (!tree)
        return true;
    // The lock is held until the function returns, so that the comparison, the question to the
    // user and the write form one step towards other instances that use the lock.
    ProfilesLock lock(interactor);
    if (!lock.Locked())
        return false;
    if (CurrentProfilesFileState() != loadedState) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Profiles changed - Corvantel"),
                        QStringLiteral("The stored profiles have been changed since this window loaded them (by "
                                       "another copy of Corvantel or an import).  Replace them with the profiles "
                                       "shown here?\r\n\r\nPress No to keep this window open."),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes)
            return false;
    }
    if (!SaveProfiles(interactor, tree, tree))
        return false;
    // The file now has the state of this save. Without the update the next save would take its own
    // predecessor for a foreign change and ask the user.
    loadedState = LastSavedProfilesFileState();
    return true;
}

// Stores the bounds and asks Qt to close. The bounds are written even if the close is refused
// afterwards; the result is false in that case.
bool TConnectionProfilesDlg::CloseBtnClick()
{
    platform::RegistryKey key;
    if (key.OpenKey(QLatin1Char('\\') + QLatin1String(platform::ProductKey), true)) {
        key.WriteInteger(QStringLiteral("ProfileHeight"), uint32_t(height()));
        key.WriteInteger(QStringLiteral("ProfileWidth"), uint32_t(width()));
        key.WriteInteger(QStringLiteral("ProfileMDITop"), uint32_t(y()));
        key.WriteInteger(QStringLiteral("ProfileMDILeft"), uint32_t(x()));
    }
    return close();
}

// Drops the edits. The page and the model let go of the record before the tree is freed, and tree
// is set to null so that FinishClose does not free it again.
void TConnectionProfilesDlg::CancelBtnClick()
{
    model.EndRuns();
    ShowProfile(nullptr);
    FreeProfiles(tree);
    tree = nullptr;
    // Only the ids this editor handed out come back; the counter never goes
    // below what the load read.
    if (NextProfileId() > rememberedNextId)
        SetNextProfileId(rememberedNextId);
    // Tells closeEvent to skip the save.
    cancelled = true;
    close();
}

// QDialog calls this for the Escape key, so Escape discards the edits. The close button of the
// window frame goes to closeEvent directly and stores them.
void TConnectionProfilesDlg::reject()
{
    CancelBtnClick();
}

// All ways of closing pass through here. An open name editor is finished first, so that the name
// being typed is part of what gets stored.
void TConnectionProfilesDlg::closeEvent(QCloseEvent *event)
{
    if (ProfilesTree->LabelEditRunning())
        ProfilesTree->EndLabelEdit();
    if (!cancelled && !StoreTree()) {
        // The edits stay: the user can try again or cancel.
        event->ignore();
        return;
    }
    event->accept();
    FinishClose();
}

// Releases everything while the object itself still exists, since Qt deletes it later. The closing
// flag makes the work happen once. The flag showing stays set for good, so that clearing the tree
// does not start another ShowProfile.
void TConnectionProfilesDlg::FinishClose()
{
    if (closing)
        return;
    closing = true;
    HideTemplateTip(false);
    HideTemplateTip(true);
    showing = true;
    // The nodes go before the records they point to.
    ProfilesTree->clear();
    shown = nullptr;
    model.Show(nullptr);
    FreeProfiles(tree);
    tree = nullptr;
    // A request for the editor that comes before the deletion must create a new one, not reuse
    // this emptied dialog.
    if (ConnectionProfilesDlg == this)
        ConnectionProfilesDlg = nullptr;
    delete interactor;
    interactor = nullptr;
}

// F1 opens the help for the page that contains the focused control. With the focus on the tree or
// on the buttons below, the general topic remains.
void TConnectionProfilesDlg::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F1 && MainForm) {
        QWidget *focus = focusWidget();
        QString topic = QStringLiteral("conprof");
        // One entry per tab, in the order in which BuildControls adds them.
        static const char *const pages[] = {"conprof-login", "conprof-ssh", "conprof-appearance",
                                            "conprof-sound", "conprof-input", "conprof-options"};
        for (int i = 0; focus && i < PageControl->count(); ++i)
            if (PageControl->widget(i)->isAncestorOf(focus))
                topic = QString::fromLatin1(pages[i]);
        MainForm->ShowHelpTopic(topic);
        return;
    }
    QDialog::keyReleaseEvent(event);
}

// ---------------------------------------------------------------- sub-dialogs

void TConnectionProfilesDlg::PortForwardingBtnClick()
{
    if (!Editable())
        return;
    TSSHForwardForm form(this, shown);
    form.exec();
}

// The form works on values of its own and writes them back on OK. The profile is checked again
// after exec(), because other events are handled while the form is open and shown may have become
// null.
void TConnectionProfilesDlg::SendCommandsBtnClick()
{
    if (!Editable())
        return;
    TSendCommandsAddEditForm pairForm(this);
    TSendCommandsForm form(this, &pairForm);
    form.Fill(shown);
    if (form.exec() == QDialog::Accepted && shown)
        form.SaveToProfile(shown);
}

void TConnectionProfilesDlg::AdvancedOptionsBtnClick()
{
    if (!Editable())
        return;
    TAdvOptionsForm form(this);
    form.LoadFromProfile(shown);
    if (form.exec() == QDialog::Accepted && shown)
        form.SaveToProfile(shown);
}

void TConnectionProfilesDlg::ColourSchemeEditBtnClick()
{
    {
        // The inner block destroys the editor before the lists are read again. They are read
        // whatever the way it was closed.
        TClrSchemeDefForm editor(this);
        editor.exec();
    }
    ReloadSchemeLists();
}

void TConnectionProfilesDlg::InputSchemeEditBtnClick()
{
    // If a keyboard form exists already, it is reused; a temporary one is made otherwise.
    if (KeyboardRedefForm) {
        KeyboardRedefForm->exec();
    } else {
        TKeyboardRedefForm editor(this);
        editor.exec();
    }
    ReloadSchemeLists();
}

void TConnectionProfilesDlg::ReloadSchemeLists()
{
    // The lists are refilled under the filling guard, so that only the
    // profile's own tag is shown again and nothing is written.
    const bool wasFilling = filling;
    filling = true;
    LoadColourSchemes();
    LoadInputSchemes();
    filling = wasFilling;
    // The new lists have lost their selection, so the profile is shown once more to pick the items
    // by its tags.
    ShowProfile(shown);
}

void TConnectionProfilesDlg::SerialOptionsBtnClick()
{
    if (!Editable())
        return;
    TSerialOptionsForm form(this);
    form.LoadFromProfile(shown);
    if (form.exec() != QDialog::Accepted || !shown)
        return;
    // The copy has to be made before the save: PropagateSerialOptions needs the old values next to
    // the new ones, and after SaveToProfile the old ones are gone.
    _conprofile *before = CopyProfile(shown);
    form.SaveToProfile(shown);
    if (shown->firstchild && before)
        PropagateSerialOptions(shown, *before);
    FreeProfiles(before);
}

// ---------------------------------------------------------------- template tips

bool TConnectionProfilesDlg::eventFilter(QObject *watched, QEvent *event)
{
    // Opens the matching tip when the title or status bar field gets the focus and closes it when
    // the field is left or hidden, for example by a change of tab. The events are only watched;
    // they still go on to the base class.
    const bool statusBar = watched == StatusBarEdit;
    if (watched == WindowTitleOtherEdit || statusBar) {
        if (event->type() == QEvent::FocusIn) {
            ShowTemplateTip(statusBar);
        } else if (event->type() == QEvent::FocusOut) {
            // Only leaving the field ends the tip: not another window taking
            // the activation for a moment (the tip's refocus brings it back).
            const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
                HideTemplateTip(statusBar);
        } else if (event->type() == QEvent::Hide) {
            HideTemplateTip(statusBar);
        }
    }
    return QDialog::eventFilter(watched, event);
}

TTemplateHelpForm *TConnectionProfilesDlg::TemplateTip(bool statusBar) const
{
    return statusBar ? statusTip.data() : titleTip.data();
}

// Creates the tip on first use and places it. The reference is to a QPointer, which becomes null
// when the tip is deleted, so the test below also works after HideTemplateTip.
void TConnectionProfilesDlg::ShowTemplateTip(bool statusBar)
{
    QPointer<TTemplateHelpForm> &tip = statusBar ? statusTip : titleTip;
    QLineEdit *field = statusBar ? StatusBarEdit : WindowTitleOtherEdit;
    if (!tip) {
        if (statusBar)
            tip = new TStatusBarHelpForm(this, field);
        else
            tip = new TWindowTitleHelpForm(this, field);
    }
    // At the editor's right edge, just below the field.
    const int top = field->mapTo(this, QPoint(0, field->height())).y() + 3;
    // The tip is a window placed in screen coordinates. With the dialog 720 wide and the tip 300
    // wide, its left edge is at 420 inside the dialog, so the right edges line up.
    tip->move(mapToGlobal(QPoint(width() - tip->width(), top)));
    tip->ShowTip();
}

void TConnectionProfilesDlg::HideTemplateTip(bool statusBar)
{
    QPointer<TTemplateHelpForm> &tip = statusBar ? statusTip : titleTip;
    if (!tip)
        return;
    tip->hide();
    // Deleting the tip sets the QPointer to null; the next focus on the field builds a new one.
    delete tip.data();
}

// ---------------------------------------------------------------- change handlers

QWidget *TConnectionProfilesDlg::FieldControl(const ProfileField &field) const
{
    // Searches the pages for the object name given in the table. Null means that the table and the
    // Build functions disagree on a name.
    return PageControl->findChild<QWidget *>(QLatin1String(field.control));
}

// Connects the controls of the field table by their widget type. Each handler passes the new value
// to the model and its answer to FieldChanged, so that a new setting of a known type needs a table
// entry and a control but no handler.
void TConnectionProfilesDlg::ConnectFields()
{
    for (const ProfileField &field : ProfileEditorFields()) {
        // The lambdas keep this pointer, so the table has to live at least as long as the dialog.
        const ProfileField *f = &field;
        QWidget *control = FieldControl(field);
        Q_ASSERT_X(control, "ConnectFields", field.control);
        if (field.kind == FieldKind::Font || field.kind == FieldKind::Icon)
            continue; // changed through their buttons
        if (auto *edit = qobject_cast<QLineEdit *>(control)) {
            connect(edit, &QLineEdit::textChanged, this, [this, f](const QString &text) {
                if (Editable())
                    FieldChanged(*f, model.ChangeText(*f, text));
            });
            // An editing run of a field ends when the field is left.
            connect(edit, &QLineEdit::editingFinished, this, [this, f, edit] {
                // Leave sees the final text and may answer with another change. If editing is not
                // possible at this moment, the run is ended all the same, so that it does not
                // swallow later changes.
                if (Editable())
                    FieldChanged(*f, model.Leave(*f, edit->text()));
                else
                    model.EndRun(*f);
            });
        } else if (auto *combo = qobject_cast<QComboBox *>(control); combo && combo->isEditable()) {
            connect(combo, &QComboBox::currentTextChanged, this, [this, f, combo](const QString &text) {
                if (!Editable())
                    return;
                FieldChanged(*f, model.ChangeText(*f, text));
                // A choice from the list is one change; typing is a run.
                if (!combo->lineEdit()->hasFocus())
                    model.EndRun(*f);
            });
            connect(combo->lineEdit(), &QLineEdit::editingFinished, this, [this, f] { model.EndRun(*f); });
        } else if (combo) {
            connect(combo, &QComboBox::currentIndexChanged, this, [this, f](int index) {
                if (Editable())
                    FieldChanged(*f, model.ChangeIndex(*f, index));
            });
        } else if (auto *check = qobject_cast<QCheckBox *>(control)) {
            connect(check, &QCheckBox::toggled, this, [this, f](bool on) {
                if (Editable())
                    FieldChanged(*f, model.ChangeChecked(*f, on));
            });
        } else if (auto *radio = qobject_cast<QRadioButton *>(control)) {
            // Choosing a radio button raises toggled twice, once for the button going off. Only
            // the one going on counts, or the choice would be reported twice.
            connect(radio, &QRadioButton::toggled, this, [this, f](bool on) {
                if (on && Editable())
                    FieldChanged(*f, model.ChangeChecked(*f, true));
            });
        }
    }
}

// Copies one value from the record into its control. The filling guard keeps the control's own
// change signal from being treated as an edit.
void TConnectionProfilesDlg::FillField(const ProfileField &field)
{
    const _conprofile *p = shown;
    QWidget *control = FieldControl(field);
    if (!p || !control)
        return;
    const bool wasFilling = filling;
    filling = true;
    if (field.kind == FieldKind::Font) {
        FontOtherEdit->setText(p->font.Face());
        QFont face(p->font.Face());
        // The field shows its text in the chosen font, but at a size that fits the row: a bounded
        // height of -40 gives 40 and is cut to 24, and nothing goes below 6.
        face.setPixelSize(std::clamp(std::abs(BoundFontHeight(p->font.height)), 6, 24));
        FontOtherEdit->setFont(face);
    } else if (field.kind == FieldKind::Icon) {
        ProfileIconBtn->setIcon(ProfileIcon(model.Index(field, *p)));
    } else if (auto *edit = qobject_cast<QLineEdit *>(control)) {
        edit->setText(model.Text(field, *p));
    } else if (auto *combo = qobject_cast<QComboBox *>(control); combo && combo->isEditable()) {
        FillSerialPort(p);
    } else if (combo) {
        // An index beyond the list is brought back into range: 7 in a list of four items selects
        // item 3. An index of -1 selects nothing.
        combo->setCurrentIndex(std::clamp(model.Index(field, *p), -1, combo->count() - 1));
    } else if (auto *radio = qobject_cast<QRadioButton *>(control)) {
        // The group's other radios clear themselves.
        if (model.Index(field, *p))
            radio->setChecked(true);
    } else if (auto *button = qobject_cast<QAbstractButton *>(control)) {
        button->setChecked(model.Index(field, *p) != 0);
    }
    filling = wasFilling;
}

// Selects the profile's port, also when this machine does not have it. For the ports COM1 and
// COM2, a profile with COM7 gets it as a temporary third item at index 2; the next fill takes it
// away again.
void TConnectionProfilesDlg::FillSerialPort(const _conprofile *p)
{
    if (extraSerialItem) {
        SerialPortCombo->removeItem(SerialPortCombo->count() - 1);
        extraSerialItem = false;
    }
    // A null string means that no port is set, and the first port of the list is offered. An empty
    // string that is not null counts as a value and is shown as it is.
    if (!p->serialport.isNull()) {
        int index = SerialPortCombo->findText(p->serialport, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index < 0) {
            SerialPortCombo->addItem(p->serialport);
            extraSerialItem = true;
            index = SerialPortCombo->count() - 1;
        }
        SerialPortCombo->setCurrentIndex(index);
    } else {
        SerialPortCombo->setCurrentIndex(SerialPortCombo->count() > 0 ? 0 : -1);
    }
    SerialPortCombo->setEditText(p->serialport.isNull() ? SerialPortCombo->currentText() : p->serialport);
}

// Carries out what the model reports after a change. A refused change puts the stored value back
// into the control. An accepted one updates the node, the other controls it touched and, if asked
// for, the whole page.
void TConnectionProfilesDlg::FieldChanged(const ProfileField &field, const FieldChangeResult &result)
{
    if (result.refused) {
        if (!result.message.isEmpty())
            QMessageBox::warning(this, result.caption, result.message);
        FillField(field);
        return;
    }
    if (!shown)
        return;
    // A change in another field can rename the profile too, and the name field has to follow. When
    // the name field itself was edited it is left alone, since setting its text would move the
    // cursor while the user types.
    if (result.renamed) {
        if (field.kind != FieldKind::Name)
            FillField(*FindProfileField(QStringLiteral("NameEdit")));
        if (QTreeWidgetItem *node = NodeOf(shown)) {
            const QSignalBlocker block(ProfilesTree);
            node->setText(0, shown->name);
            SetNodeImages(node, shown);
        }
    }
    for (const ProfileField *touched : result.touched)
        FillField(*touched);
    if (field.kind == FieldKind::Icon) {
        if (QTreeWidgetItem *node = NodeOf(shown))
            SetNodeImages(node, shown);
        // The model lists other profiles whose icon changed along with this one; their nodes need
        // the new image as well.
        for (_conprofile *p : result.followers)
            if (QTreeWidgetItem *node = NodeOf(p))
                SetNodeImages(node, p);
    }
    if (!result.message.isEmpty())
        QMessageBox::information(this, result.caption, result.message);
    if (result.refresh)
        ShowProfile(shown);
    else
        UpdatePlayButton();
}

void TConnectionProfilesDlg::FontChooseBtnClick()
{
    if (!Editable() || !MainForm)
        return;
    _conprofile *p = shown;
    LogFont font = p->font;
    // The font dialog runs its own event loop. If another profile is shown by the time it returns,
    // the choice is dropped instead of being applied to the wrong one.
    if (!MainForm->ChooseTerminalFont(font, this) || p != shown)
        return;
    FieldChanged(*FindProfileField(QStringLiteral("FontOtherEdit")), model.ChangeFont(font));
}

// A menu choice has no change signal in ConnectFields, so it is passed to the model here and
// follows the same path from there.
void TConnectionProfilesDlg::ProfileIconChosen(int icon)
{
    if (!Editable())
        return;
    const ProfileField &field = *FindProfileField(QStringLiteral("ProfileIconBtn"));
    FieldChanged(field, model.ChangeIndex(field, icon));
}

void TConnectionProfilesDlg::BeepSoundChangeBtnClick()
{
    if (!Editable())
        return;
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // mkpath also succeeds for a folder that exists. If there is no usable documents folder, the
    // dialog starts in the program's folder.
    if (folder.isEmpty() || !QDir().mkpath(folder))
        folder = ProgramDir;
    const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Choose terminal bell sound - Corvantel"),
                                                      folder,
                                                      QStringLiteral("Sounds (*.wav);;All files (*.*)"));
    if (file.isEmpty() || !shown)
        return;
    // A chosen file is one change of its own, not part of a typing run.
    const ProfileField &field = *FindProfileField(QStringLiteral("BeepSoundEdit"));
    model.EndRun(field);
    // Setting the text raises textChanged, and the handler from ConnectFields stores the path. The
    // text is cut because maxLength is matched by the same limit here.
    BeepSoundEdit->setText(file.left(MaxTextLength));
    model.EndRun(field);
}

void TConnectionProfilesDlg::BeepSoundPlayBtnClick()
{
    if (shown)
        platform::PlayWaveFile(shown->beepsound);
}

// ---------------------------------------------------------------- outside the editor

void UpdateStoredProfileById(uint32_t id, uint32_t created, const std::function<void(_conprofile *)> &change)
{
    // While the editor is visible the change goes into its working tree and reaches the file with
    // the next save. Written to the file directly, it would look like a foreign change and be
    // overwritten by the editor's tree.
    if (TConnectionProfilesDlg *editor = ConnectionProfilesDlg; editor && editor->isVisible()) {
        if (_conprofile *p = FindProfileByIdentity(id, created, editor->WorkingTree())) {
            change(p);
            // The pages still show the old values if this profile is the one on display.
            if (p == editor->ShownProfile())
                editor->ShowProfile(p);
        }
        // The file is left alone even if the open tree does not contain the profile, for example
        // because it was deleted there; the change is then dropped.
        return;
    }
    InteractorGUI *asker = new InteractorGUI(nullptr, ProgramSocketHolder());
    UpdateStoredProfile(asker, id, created, change);
    delete asker;
}

// Keeps to a single editor: an existing one is brought to the front with its edits. A new one
// loads the profiles during show(), through showEvent.
void ShowProfilesEditor(QWidget *owner)
{
    if (!ConnectionProfilesDlg)
        ConnectionProfilesDlg = new TConnectionProfilesDlg(owner);
    ConnectionProfilesDlg->show();
    ConnectionProfilesDlg->raise();
    ConnectionProfilesDlg->activateWindow();
}

// True means that no editor is in the way, either because none was visible or because it has
// closed. False means that the close was refused and the caller should not go on.
bool CloseVisibleProfilesEditor()
{
    if (ConnectionProfilesDlg && ConnectionProfilesDlg->isVisible())
        return ConnectionProfilesDlg->CloseBtnClick();
    return true;
}

// Registers the function above as the way to update a stored profile, so that callers reach the
// open editor without depending on this dialog.
void InstallProfileEditor() { SetStoredProfileUpdater(&UpdateStoredProfileById); }
