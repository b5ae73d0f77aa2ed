/*
 * Shows four check lists, one for each preference list of SSHOptions, and lets the user reorder
 * and switch algorithms. The pages hold pointers into the options object's own arrays, so each
 * move or tick changes the options at once and nothing is copied back on OK. Showing the dialog
 * fills the lists from those arrays, and done() settles the edits by saving them or loading the
 * stored choice again.
 */
#include "protocols/forms/Sshoptionsform.h"

#include "protocols/Sshoptions.h"
#include "session/forms/SessionHost.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <utility>

// Without an options object the shared instance is edited. The lists stay empty until the dialog
// is shown.
TSSHOptionsForm::TSSHOptionsForm(QWidget *parent, SSHOptions *opts)
    : QDialog(parent), options(opts ? opts : &SSHOptions::Instance())
{
    setWindowTitle("SSH Algorithm preferences - Corvantel");
    auto *layout = new QVBoxLayout(this);
    tabs = new QTabWidget(this);
    // Each page's whole name shows: the dialog is as wide as its tabs.
    tabs->tabBar()->setElideMode(Qt::ElideNone);
    tabs->tabBar()->setUsesScrollButtons(false);
    layout->addWidget(tabs);

    struct Spec {
        const char *caption;
        const char *objectName;
        const char *const *names;
        int32_t *position;
        uint8_t *enabled;
        int count;
        int bound;
    };
    SSHOptions &o = *options;
    // The order here fixes the page numbers that the header's list accessors and the slots use.
    const Spec specs[4] = {
        {"SSH1 ciphers", "SSH1CiphersList", SSHOptions::SSH1CipherNames(), o.ssh1Ciphers.position,
         o.ssh1Ciphers.enabled, SSHOptions::SSH1CipherCount, 13},
        {"SSH2 ciphers", "SSH2CiphersList", SSHOptions::SSH2CipherNames(), o.ssh2Ciphers.position,
         o.ssh2Ciphers.enabled, SSHOptions::SSH2CipherCount, 25},
        {"SSH2 public key algorithms", "SSH2PubKeyList", SSHOptions::SSH2PubkeyNames(), o.ssh2Pubkeys.position,
         o.ssh2Pubkeys.enabled, SSHOptions::SSH2PubkeyCount, 11},
        {"SSH2 MACs", "SSH2MACsList", SSHOptions::SSH2MACNames(), o.ssh2MACs.position, o.ssh2MACs.enabled,
         SSHOptions::SSH2MACCount, 16},
    };
    for (int i = 0; i < 4; ++i) {
        Page &p = pages[i];
        p.names = specs[i].names;
        p.position = specs[i].position;
        p.enabled = specs[i].enabled;
        p.count = specs[i].count;
        p.bound = specs[i].bound;

        auto *sheet = new QWidget(tabs);
        auto *row = new QHBoxLayout(sheet);
        p.list = new QListWidget(sheet);
        p.list->setObjectName(specs[i].objectName);
        row->addWidget(p.list);
        auto *buttons = new QVBoxLayout;
        p.up = new QPushButton("Move up", sheet);
        p.down = new QPushButton("Move down", sheet);
        p.up->setEnabled(false);
        p.down->setEnabled(false);
        buttons->addWidget(p.up);
        buttons->addWidget(p.down);
        buttons->addStretch();
        row->addLayout(buttons);
        tabs->addTab(sheet, specs[i].caption);

        // The page number is captured by value, so each page's signals keep their own number after
        // the loop ends.
        connect(p.list, &QListWidget::currentRowChanged, this, [this, i] { ListClick(i); });
        connect(p.list, &QListWidget::itemChanged, this, [this, i](QListWidgetItem *item) { ListClickCheck(i, item); });
        connect(p.up, &QPushButton::clicked, this, [this, i] { Move(i, -1); });
        connect(p.down, &QPushButton::clicked, this, [this, i] { Move(i, +1); });
    }

    auto *bottom = new QHBoxLayout;
    restoreButton = new QPushButton("Restore de&faults", this);
    bottom->addWidget(restoreButton);
    auto *box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    box->button(QDialogButtonBox::Ok)->setDefault(true);
    bottom->addWidget(box);
    layout->addLayout(bottom);
    connect(restoreButton, &QPushButton::clicked, this, &TSSHOptionsForm::RestoreDefaultsClick);
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Returns -1 for a position no algorithm holds, which FillList treats as a gap.
int TSSHOptionsForm::AlgorithmAt(const Page &p, int position) const
{
    for (int a = 0; a < p.count; ++a)
        if (p.position[a] == position)
            return a;
    return -1;
}

void TSSHOptionsForm::FillList(int page)
{
    Page &p = pages[page];
    // Without the blocker setFlags would emit itemChanged while the new row has no check state
    // yet; ListClickCheck would then store the algorithm as disabled, and the line that reads
    // p.enabled would see that.
    const QSignalBlocker block(p.list);
    p.list->clear();
    for (int pos = 0; pos < p.bound; ++pos) {
        const int a = AlgorithmAt(p, pos);
        // A gap yields no row, so positions 0, 1 and 3 fill rows 0, 1 and 2.
        if (a < 0)
            continue;
        auto *item = new QListWidgetItem(QString::fromLatin1(p.names[a]), p.list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(p.enabled[a] ? Qt::Checked : Qt::Unchecked);
    }
    // The blocked list reports no row change, so the buttons have to be brought up to date here.
    UpdateButtons(page);
}

void TSSHOptionsForm::FormShow()
{
    for (int i = 0; i < 4; ++i)
        FillList(i);
}

void TSSHOptionsForm::showEvent(QShowEvent *event)
{
    FormShow();
    QDialog::showEvent(event);
}

void TSSHOptionsForm::UpdateButtons(int page)
{
    Page &p = pages[page];
    const int row = p.list->currentRow();
    const bool canUp = row > 0;
    const bool canDown = row >= 0 && row < p.list->count() - 1;
    // Focus moves on before the button holding it is disabled. In a list of three, moving the
    // middle row up makes it row 0, and the focus passes to Move down.
    if (!canUp && p.up->hasFocus())
        p.down->setFocus();
    if (!canDown && p.down->hasFocus())
        p.up->setFocus();
    p.up->setEnabled(canUp);
    p.down->setEnabled(canDown);
}

void TSSHOptionsForm::ListClick(int page)
{
    UpdateButtons(page);
}

void TSSHOptionsForm::Move(int page, int delta)
{
    Page &p = pages[page];
    const int row = p.list->currentRow();
    const int other = row + delta;
    // Covers no selection as well as a move past either end.
    if (row < 0 || other < 0 || other >= p.list->count())
        return;
    // Rows and positions correspond only when positions have no gaps; find
    // the algorithms by the rows' names to stay right either way.
    auto algorithmOf = [&p](QListWidgetItem *item) {
        const QByteArray name = item->text().toLatin1();
        for (int a = 0; a < p.count; ++a)
            if (name == p.names[a])
                return a;
        return -1;
    };
    const int a = algorithmOf(p.list->item(row));
    const int b = algorithmOf(p.list->item(other));
    if (a < 0 || b < 0)
        return;
    // Swapping the two stored values works with gaps too: positions 2 and 5 become 5 and 2, and no
    // position is lost or used twice.
    std::swap(p.position[a], p.position[b]);
    {
        // Taking the item out changes the current row, which would run ListClick on a
        // half-finished move. The item belongs to nobody between takeItem and insertItem.
        const QSignalBlocker block(p.list);
        QListWidgetItem *item = p.list->takeItem(row);
        p.list->insertItem(other, item);
        p.list->setCurrentRow(other);
    }
    UpdateButtons(page);
}

void TSSHOptionsForm::ListClickCheck(int page, QListWidgetItem *item)
{
    if (!item)
        return;
    // The row's own algorithm, by name: a click on the check box of a row
    // that is not the selected one changes that row.
    Page &p = pages[page];
    const QByteArray name = item->text().toLatin1();
    for (int a = 0; a < p.count; ++a)
        if (name == p.names[a])
            p.enabled[a] = item->checkState() == Qt::Checked;
}

void TSSHOptionsForm::RestoreDefaultsClick()
{
    // Changes the options in memory only; OK stores the defaults, Cancel loads the earlier choice
    // back.
    options->SetDefaults();
    FormShow();
}

void TSSHOptionsForm::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F1)
        SessionHost().ShowHelpTopic(QStringLiteral("ciphers"));
    QDialog::keyReleaseEvent(event);
}

// Both accept() and reject() end here, so Escape and the Cancel button alike undo the edits
// already made in place.
void TSSHOptionsForm::done(int result)
{
    if (result == QDialog::Accepted)
        options->Save(); // a store that cannot be written keeps the in-memory choice
    else
        options->Load();
    QDialog::done(result);
}
