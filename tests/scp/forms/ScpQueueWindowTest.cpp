// The transfer queue window: its row texts, and the window driven offscreen
// over real transfers against the loopback sshd.
#include "support/ScpServer.h"
#include "platform/Registry.h"
#include "scp/forms/frmSCPHandler.h"
#include "scp/forms/frmSCPTransfer.h"
#include "support/EventLoop.h"
#include "support/UiTestSupport.h"
#include "ui/frmMain.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QLocale>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeView>

using namespace scprig;

namespace {

// The expected texts hold grouping commas and decimal points, which follow Qt's default locale.
// Fixing it to US English makes "1,234,567" and "45.3%" hold on a machine set to another language.
struct EnglishNumbers : ::testing::Test {
    void SetUp() override
    {
        // A default-built QLocale is a copy of the current default, so it has to be taken before
        // setDefault replaces it.
        before = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override { QLocale::setDefault(before); }
    QLocale before;
};

// Builds the input for one row text. Only the figures a case varies are parameters; the totals and
// the server error are the same for all cases.
SCPHandler::TransferInfo Info(int32_t state, uint64_t filesize, uint64_t filedone, int64_t elapsed,
                              uint32_t filesopened = 1)
{
    SCPHandler::TransferInfo info;
    info.state = state;
    info.filesize = filesize;
    info.filedone = filedone;
    info.elapsed = elapsed;
    info.filesopened = filesopened;
    // The totals differ from the file sizes used with the ended states, so a text built from the
    // wrong pair of numbers would not match.
    info.totaldone = 1000;
    info.totalsize = 1234567;
    // Set for every state, so the table in Progress also proves that only state 17 shows it.
    info.servererror = QStringLiteral("scp: /x: No such file or directory");
    return info;
}

} // namespace

using TransferTexts = EnglishNumbers;

TEST_F(TransferTexts, Progress)
{
    EXPECT_EQ(TransferGridData(Info(6, 1000, 453, 10), false).progress, "45.3%");
    // The last argument is filesopened: from the second file on, the text also says which file the
    // percentage belongs to.
    EXPECT_EQ(TransferGridData(Info(6, 1000, 453, 10, 2), false).progress, "45.3% of file 2");
    // An empty or unknown size must not be divided by; it reads as 0.0%.
    EXPECT_EQ(TransferGridData(Info(6, 0, 0, 0), false).progress, "0.0%");
    EXPECT_EQ(TransferGridData(Info(6, 10000000, 10000000, 3), false).progress, "100.0%");
    // ProgressPercent goes the other way, from the cell's text back to a number. Words after the
    // percent sign are ignored and a grouping comma is accepted.
    EXPECT_DOUBLE_EQ(ProgressPercent("45.3% of file 2"), 45.3);
    EXPECT_DOUBLE_EQ(ProgressPercent("1,000.0%"), 1000.0);
    // The bar fills 45.3% of its inner width, less one pixel.
    EXPECT_EQ(ProgressFill(100, 45.3), 44);
    // 45.3% of 200 is 90.6; less one pixel that is 89.6, which is cut to 89 and not rounded up to
    // 90.
    EXPECT_EQ(ProgressFill(200, 45.3), 89);
    // Taking one pixel off an empty bar would give -1, so the result stops at 0.
    EXPECT_EQ(ProgressFill(100, 0.0), 0);
    // The texts of the states other than 6, with no bytes done. Before the end the last column
    // speaks of the current file's size, or says it is unknown when that is 0; the ended states,
    // from 7 on, give the totals instead.
    const struct {
        int32_t state;
        bool send;
        uint64_t filesize;
        const char *progress, *time, *transferred;
    } states[] = {
        {0, false, 0, "--", "Queued", "Size unknown"},
        {0, false, 1234567, "--", "Queued", "1,234,567 to transfer"},
        {1, false, 0, "0.0%", "Fetching info", "Size unknown"},
        {2, true, 0, "0.0%", "Sending info", "Size unknown"},
        {3, true, 0, "0.0%", "Sending info", "Size unknown"},
        {4, false, 5, "0.0%", "Fetching info", "5 to transfer"},
        {5, false, 5, "0.0%", "File done", "5 to transfer"},
        {7, false, 5, "--", "Finished", "1,000 of 1,234,567 bytes"},
        {8, true, 5, "--", "Incomplete transfer", "1,000 of 1,234,567 bytes"},
        {15, false, 0, "--", "DNS lookup failed", "1,000 of 1,234,567 bytes"},
        {16, false, 0, "--", "Couldn't open local file", "1,000 of 1,234,567 bytes"},
        {17, false, 0, "--", "scp: /x: No such file or directory", "1,000 of 1,234,567 bytes"},
        {18, true, 0, "--", "Cancelled", "1,000 of 1,234,567 bytes"},
    };
    // All cases share these checks, so the state is streamed into each one to tell which case
    // failed.
    for (const auto &c : states) {
        const SCPTransferRow row = TransferGridData(Info(c.state, c.filesize, 0, 5), c.send);
        EXPECT_EQ(row.progress, c.progress) << c.state;
        EXPECT_EQ(row.time, c.time) << c.state;
        EXPECT_EQ(row.transferred, c.transferred) << c.state;
    }
    // While bytes flow the column already counts the whole transfer: 1,000 of 1,234,567, not the
    // file's own 1,000 of 2,000.
    EXPECT_EQ(TransferGridData(Info(6, 2000, 1000, 9), false).transferred, "1,000 of 1,234,567 bytes");
    // The local file that could not be used is named.
    SCPHandler::TransferInfo failed = Info(16, 0, 0, 5);
    // The table's row for state 16 left this empty and got the bare message; with a path set, the
    // message quotes it.
    failed.failedfile = QStringLiteral("/home/u/up/locked.txt");
    EXPECT_EQ(TransferGridData(failed, true).time, "Couldn't open local file '/home/u/up/locked.txt'");
    // A file that opened but whose name cannot be sent says so instead.
    failed.localreason = QStringLiteral("Can't send '/home/u/a\\nb': SCP cannot carry a line feed in a name");
    // failedfile is still set here, so this also checks that localreason takes precedence over it.
    EXPECT_EQ(TransferGridData(failed, true).time, failed.localreason);
}

// Time left is estimated from the pace so far, and the rate is bytes done over seconds passed.
// Both are whole-number cuts for small values: 1000 bytes in 59 seconds is 16.9, shown as 16.
TEST_F(TransferTexts, TimeAndRate)
{
    // Half done: as much time is left as has passed.
    const struct {
        int64_t elapsed;
        const char *time;
    } times[] = {
        {59, "59 seconds @ 16 bytes/s"},  {60, "1 minute @ 16 bytes/s"},     {90, "1 minute @ 11 bytes/s"},
        {120, "2 minutes @ 8 bytes/s"},   {3599, "59 minutes @ 0 bytes/s"}, {7200, "2.0 hours @ 0 bytes/s"},
    };
    // Units are cut down too: 90 seconds left reads "1 minute" and 3599 reads "59 minutes". From
    // 7200 the text is in hours with one decimal.
    for (const auto &c : times)
        EXPECT_EQ(TransferGridData(Info(6, 2000, 1000, c.elapsed), false).time, c.time) << c.elapsed;
    // With nothing done there is no pace to estimate from, so a word stands in place of the time.
    EXPECT_EQ(TransferGridData(Info(6, 2000, 0, 5), false).time, "Starting... @ 0 bytes/s");
    // With no time passed a rate would mean dividing by zero, so that part is left out.
    EXPECT_EQ(TransferGridData(Info(6, 2000, 1000, 0), false).time, "0 seconds");

    // Pairs on both sides of each change of format: k/s starts at 1024 and drops its decimal at
    // 10240, MB/s starts at 524288, half a megabyte, with two decimals, and has one from 1048576.
    // Whole k/s values are cut, so 524287 gives 511, while the decimals round, so 1048575 gives
    // 1.00.
    const struct {
        uint64_t rate;
        const char *suffix;
    } rates[] = {
        {1023, " @ 1023 bytes/s"}, {1024, " @ 1.0k/s"},     {10239, " @ 10.0k/s"},    {10240, " @ 10k/s"},
        {524287, " @ 511k/s"},     {524288, " @ 0.50MB/s"}, {600000, " @ 0.57MB/s"},  {1048575, " @ 1.00MB/s"},
        {1048576, " @ 1.0MB/s"},
    };
    for (const auto &c : rates) {
        // One second has moved a thousandth of the file, so 999 seconds remain whatever the rate:
        // 16.65 minutes, cut to 16.
        const QString time = TransferGridData(Info(6, c.rate * 1000, c.rate, 1), true).time;
        EXPECT_TRUE(time.endsWith(QLatin1String(c.suffix))) << time.toStdString();
        EXPECT_TRUE(time.startsWith(QLatin1String("16 minutes"))) << time.toStdString();
    }
}

// ---------------------------------------------------------------- the window over real transfers

namespace {

// The engine of the program, with opens recorded instead of run.
class RecordingEngine : public TSCPHandlerForm {
public:
    // Lets a test click the open button and then read which local path would have been opened,
    // without starting a program.
    void OpenLocalFile(scptransfer *transfer, const QString &openwith) override
    {
        if (recordOpens)
            opened << transfer->localfile;
        else
            TSCPHandlerForm::OpenLocalFile(transfer, openwith);
    }
    bool recordOpens = true;
    QStringList opened;
};

} // namespace

// Gives each test its own engine, remote folder and local folder on the loopback server. Tests act
// through the window's widgets or the engine and compare what both then hold.
class ScpQueueWindow : public EnglishNumbers {
protected:
    void SetUp() override
    {
        EnglishNumbers::SetUp();
        server = TheServer();
        // Skipping leaves SetUp here, so the members below keep their initial values; the test
        // body does not run, but TearDown does.
        if (!server)
            GTEST_SKIP() << "no sshd to test against";
        // Limits and column widths stored by an earlier test would otherwise carry over.
        // LimitsAndClosing also relies on these values being absent until its window closes.
        platform::Registry::CurrentUser().DeleteKey(QString::fromLatin1(SCPHandler::RegistryKeyPath));
        engine = std::make_unique<RecordingEngine>();
        UseQuietAskers(*engine, holder);
        profile = LoopbackProfile(*server);
        // The process id keeps test programs running side by side out of each other's folder.
        remote = server->work + QStringLiteral("/queue%1").arg(getpid());
        QDir().mkpath(remote);
    }
    void TearDown() override
    {
        // The engine is null if SetUp skipped the test.
        if (engine) {
            // A cancelled transfer keeps its row, so walking the indexes reaches each one in both
            // queues.
            for (const bool send : {true, false})
                for (int i = 0; i < int(engine->Queue(send).size()); ++i)
                    engine->CancelTransfer(send, i);
            // Cancelling sets the state at once but the connection may take longer to close, hence
            // the wait before the engine is destroyed.
            EXPECT_TRUE(cvtest::WaitFor([&] { return AllClosed(); }, 30000));
            engine.reset();
        }
        // The window must not outlive its engine: the next test starts by expecting none.
        EXPECT_EQ(SCPTransferForm, nullptr);
        FreeProfiles(profile);
        QDir(remote).removeRecursively();
        cvtest::Settle(10);
        EnglishNumbers::TearDown();
    }
    // The qualifier is needed: this member hides the free function of the same name.
    bool AllClosed() const { return scprig::AllClosed(*engine); }
    // The index is a position in the queue as it is now and is not checked. After a reorder or a
    // tidy-up the same index means another transfer.
    scptransfer *Transfer(bool send, int index) const { return engine->Queue(send)[size_t(index)]; }
    // Queues the file and lets the engine start what its limit allows. At a limit of 0, or with
    // all slots taken, the new row stays queued.
    void Download(const QString &name)
    {
        engine->AddTransfer(SCPRequest::Download(profile, remote + "/" + name, dir.path()));
        engine->StartTransfers();
    }
    void Upload(const QString &path)
    {
        engine->AddTransfer(SCPRequest::Upload(profile, path, remote));
        engine->StartTransfers();
    }
    // A final state alone is not enough, as Cancel sets it immediately. The transfer is over only
    // when its protocol object is gone too.
    bool Ended(bool send, int index) const
    {
        return IsFinalState(Transfer(send, index)->state) && !Transfer(send, index)->protocol;
    }
    // Replaces the selection rather than adding to it, and selects whole rows, since selectedRows
    // in Selected reports only those. An empty list just clears.
    void Select(bool send, std::initializer_list<int> rows)
    {
        TSCPTransferForm::Page &page = SCPTransferForm->GetPage(send);
        page.grid->clearSelection();
        for (const int row : rows)
            page.grid->selectionModel()->select(page.model->index(row, 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    std::vector<int> Selected(bool send)
    {
        std::vector<int> rows;
        for (const QModelIndex &i : SCPTransferForm->GetPage(send).grid->selectionModel()->selectedRows())
            rows.push_back(i.row());
        // The selection model gives no promised order, so the rows are sorted to compare with a
        // fixed list.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    QStringList Names(bool send) const
    {
        QStringList names;
        for (const scptransfer *t : engine->Queue(send))
            names << QFileInfo(t->remotename).fileName();
        return names;
    }
    int Rows(bool send) { return SCPTransferForm->GetPage(send).model->rowCount(); }
    // The text a user would see. As the tests use them, the columns are 0 profile name, 1 remote
    // path, 2 progress, 3 time or status, 4 amount transferred.
    QString Cell(bool send, int row, int column)
    {
        const auto *model = SCPTransferForm->GetPage(send).model;
        return model->data(model->index(row, column), Qt::DisplayRole).toString();
    }

    Server *server = nullptr;
    QObject home;
    // It is built with the address of home, so home has to be declared before it.
    AppFormSocketHolder holder{&home};
    std::unique_ptr<RecordingEngine> engine;
    _conprofile *profile = nullptr;
    // Downloads land here and the folder is deleted with the fixture.
    QTemporaryDir dir;
    QString remote;
};

// One long run in which later steps build on the rows left by earlier ones. On the Receive page
// row 0 is the big file, rows 1 to 3 become a, b and c, and row 4 is the small file that really
// finishes.
TEST_F(ScpQueueWindow, TheEngineMakesTheWindowAndItsButtonsAct)
{
    {
        QFile big(remote + "/big");
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // Extends the file to 256 MiB without writing it, large enough to be caught running past
        // 40 MiB and cancelled.
        big.resize(qint64(256) << 20);
    }
    WriteFile(remote + "/small", "small");
    const QString up = dir.filePath("up.txt");
    WriteFile(up, "upload");
    // Nothing in this test creates the window: queueing the first transfer has to.
    ASSERT_EQ(SCPTransferForm, nullptr);
    Upload(up);
    Download("big");
    ASSERT_NE(SCPTransferForm, nullptr);
    TSCPTransferForm *form = SCPTransferForm;
    EXPECT_EQ(form->windowTitle(), "SCP Transfers - Corvantel");
    EXPECT_EQ(Rows(true), 1);
    EXPECT_EQ(Rows(false), 1);
    // Both counts changed: the Receive page is left showing.
    EXPECT_EQ(form->SCPPage->currentWidget(), form->GetPage(false).page);

    // A running bar, kept for a look.
    ASSERT_TRUE(cvtest::WaitFor([&] { return Transfer(false, 0)->filedone > (uint64_t(40) << 20); }, 60000));
    // The engine's counter passing 40 MiB does not mean the grid shows it yet, so the cells are
    // waited for separately.
    ASSERT_TRUE(cvtest::WaitFor([&] { return Cell(false, 0, 2).endsWith('%') && Cell(false, 0, 3).contains('@'); }));
    form->Frame()->resize(820, 200);
    form->GetPage(false).grid->header()->resizeSection(3, 170);
    cvtest::Settle(50);
    const QImage shot = form->Frame()->grab().toImage();
    // On a scaled display the image has more pixels than the frame has units, so the sizes are
    // compared free of the scale.
    EXPECT_EQ(shot.deviceIndependentSize().toSize(), form->Frame()->size());
    shot.save(QStringLiteral(CV_BINARY_DIR "/scp-transfer-window.png"));
    EXPECT_EQ(Cell(false, 0, 0), "loopback");
    EXPECT_EQ(Cell(false, 0, 1), remote + "/big");

    // Cancel: the running download ends, the selection goes.
    TSCPTransferForm::Page &recv = form->GetPage(false);
    Select(false, {0});
    EXPECT_TRUE(recv.cancel->isEnabled());
    EXPECT_TRUE(recv.open->isEnabled()); // transferring
    recv.cancel->click();
    // No event loop runs between the click and this check: the state must change within the click
    // itself.
    EXPECT_EQ(Transfer(false, 0)->state, SCPState::Cancelled);
    EXPECT_TRUE(Selected(false).empty());
    EXPECT_FALSE(recv.cancel->isEnabled());
    EXPECT_EQ(Cell(false, 0, 3), "Cancelled");

    // The upload's end enables its page's "Tidy up"; restart queues it anew.
    ASSERT_TRUE(cvtest::WaitFor([&] { return Ended(true, 0); }, 60000));
    EXPECT_EQ(Transfer(true, 0)->state, SCPState::Finished);
    TSCPTransferForm::Page &send = form->GetPage(true);
    EXPECT_TRUE(send.tidyUp->isEnabled());
    form->SCPPage->setCurrentWidget(send.page);
    Select(true, {0});
    // The finished row stays and a second one is added for the new run, so the restarted upload is
    // at index 1.
    form->RestartClick();
    EXPECT_EQ(Rows(true), 2);
    EXPECT_TRUE(Selected(true).empty());
    ASSERT_TRUE(cvtest::WaitFor([&] { return Ended(true, 1); }, 60000));

    // Reordering paused downloads carries the selection along.
    form->SCPPage->setCurrentWidget(form->OptionsPage);
    // A limit of 0 pauses downloads. LimitEditLeft is called directly in place of moving the focus
    // out of the edit.
    form->SimultaneousDownloadsEdit->setText("0");
    form->LimitEditLeft(false);
    // Row 0 was cancelled above, but its connection may still be closing.
    ASSERT_TRUE(cvtest::WaitFor([&] { return Ended(false, 0); }, 60000));
    // These files do not exist on the server. That does not matter, as the limit of 0 keeps them
    // queued until they are cancelled further down.
    for (const char *name : {"a", "b", "c"})
        Download(name);
    EXPECT_EQ(Rows(false), 4);
    // The Options page was showing; the new rows bring the Receive page to the front.
    EXPECT_EQ(form->SCPPage->currentWidget(), recv.page);
    Select(false, {3});
    EXPECT_FALSE(recv.moveDown->isEnabled());
    EXPECT_FALSE(recv.open->isEnabled()); // queued
    // Moves c from row 3 to row 2, past b.
    recv.moveUp->click();
    EXPECT_EQ(Names(false), (QStringList{"big", "a", "c", "b"}));
    EXPECT_EQ(Selected(false), (std::vector<int>{2}));
    Select(false, {1, 2});
    // The block a, c at rows 1 and 2 steps down as one: b passes above it and the two keep their
    // order.
    recv.moveDown->click();
    EXPECT_EQ(Names(false), (QStringList{"big", "b", "a", "c"}));
    EXPECT_EQ(Selected(false), (std::vector<int>{2, 3}));
    // Row 1 has room above it but row 0 has none, so the whole selection cannot move up.
    Select(false, {0, 1});
    EXPECT_FALSE(recv.moveUp->isEnabled());
    EXPECT_TRUE(recv.moveDown->isEnabled());
    Select(false, {});
    for (QAbstractButton *b : std::initializer_list<QAbstractButton *>{recv.moveUp, recv.moveDown, recv.cancel, recv.open})
        EXPECT_FALSE(b->isEnabled());

    // Tidy up on the Send page: both grids still match their queues, also
    // the other one whose queue grew since it was last told.
    engine->AddTransfer(SCPRequest::Download(profile, remote + "/small", dir.path()));
    send.tidyUp->click();
    EXPECT_EQ(engine->Queue(true).size(), 0u);
    EXPECT_EQ(Rows(true), 0);
    // The cancelled big file is still counted: tidying removes ended rows only from the page whose
    // button was clicked.
    EXPECT_EQ(Rows(false), 5);
    EXPECT_FALSE(send.tidyUp->isEnabled());

    // Open: a finished download's file.
    for (int i : {1, 2, 3})
        engine->CancelTransfer(false, i);
    EXPECT_EQ(Transfer(false, 4)->state, SCPState::Queued);
    // The arrow raises the limit from 0 to 1 and also starts the waiting download, with no call to
    // StartTransfers here.
    form->SimultaneousDownloadsUpDown->Up->click();
    EXPECT_EQ(engine->GetMaxTransfers(false), 1);
    ASSERT_TRUE(cvtest::WaitFor([&] { return Ended(false, 4); }, 60000));
    EXPECT_EQ(Transfer(false, 4)->state, SCPState::Finished);
    form->SCPPage->setCurrentWidget(recv.page);
    Select(false, {4});
    ASSERT_TRUE(recv.open->isEnabled());
    recv.open->click();
    // Comparing the whole list shows that the file was opened exactly once and by its local path.
    EXPECT_EQ(engine->opened, QStringList{dir.filePath("small")});
    EXPECT_TRUE(Selected(false).empty());
}

TEST_F(ScpQueueWindow, LimitsAndClosing)
{
    WriteFile(remote + "/one", "1");
    WriteFile(remote + "/two", "22");
    // Made directly, with no transfer queued, as the limits can be set before there are any rows.
    TSCPTransferForm *form = TSCPTransferForm::Create(engine.get());
    ASSERT_EQ(SCPTransferForm, form);
    form->SCPPage->setCurrentWidget(form->OptionsPage);
    const struct {
        const char *typed;
        const char *shown;
        int32_t limit;
    } typed[] = {{"55", "40", 40}, {"", "", 40}, {"007", "7", 7}, {"99999999999", "2", 2}, {"0", "0", 0}};
    // The order of the cases matters: the empty text keeps the limit of 40 set by the case before
    // it. The eleven-digit number is too large for 32 bits and gives 2, not the typing limit of
    // 40.
    for (const auto &c : typed) {
        form->SimultaneousDownloadsEdit->setText(c.typed);
        form->LimitEditLeft(false);
        EXPECT_EQ(form->SimultaneousDownloadsEdit->text(), c.shown) << c.typed;
        EXPECT_EQ(engine->GetMaxTransfers(false), c.limit) << c.typed;
    }
    // Only digits can be typed.
    form->SimultaneousUploadsEdit->clear();
    form->SimultaneousUploadsEdit->setFocus();
    // Inserted one character at a time, as typing does, so that each is accepted or refused by
    // itself: "-" and "a" are dropped and "12" remains.
    for (const QChar c : QStringLiteral("-1a2"))
        form->SimultaneousUploadsEdit->insert(c);
    EXPECT_EQ(form->SimultaneousUploadsEdit->text(), "12");
    form->SimultaneousUploadsEdit->setText("1");
    form->LimitEditLeft(true);
    // Gives an empty optional when the value is absent, which tells "never written" from a stored
    // 0.
    const auto read = [](const char *name) {
        return platform::Registry::CurrentUser().ReadDWord(QString::fromLatin1(SCPHandler::RegistryKeyPath),
                                                          QString::fromLatin1(name));
    };
    // Nothing is written until the window closes.
    EXPECT_FALSE(read("SCPMaxDownloads").has_value());

    // Paused: the download waits; an arrow click starts it.
    Download("one");
    EXPECT_EQ(Transfer(false, 0)->state, SCPState::Queued);
    EXPECT_EQ(Cell(false, 0, 3), "Queued");
    // The size comes from the server, which has not been asked while the row waits.
    EXPECT_EQ(Cell(false, 0, 4), "Size unknown");
    form->SimultaneousDownloadsUpDown->Up->click();
    EXPECT_EQ(form->SimultaneousDownloadsEdit->text(), "1");
    EXPECT_NE(Transfer(false, 0)->state, SCPState::Queued);
    // The arrows go up to 100, unclamped by the typing limit.
    form->SimultaneousDownloadsUpDown->SetPosition(99);
    form->SimultaneousDownloadsUpDown->Up->click();
    form->SimultaneousDownloadsUpDown->Up->click();
    EXPECT_EQ(engine->GetMaxTransfers(false), 100);
    // Leaves 3 as the final limit, the value looked for in the registry after closing.
    form->SimultaneousDownloadsEdit->setText("3");
    form->LimitEditLeft(false);
    // The row has to be in a final state by the time the window closes, or it would not be tidied
    // away with it.
    ASSERT_TRUE(cvtest::WaitFor([&] { return Ended(false, 0); }, 60000));

    auto *header = form->GetPage(true).grid->header();
    header->resizeSection(1, 222);
    header->resizeSection(2, 10); // below its minimum
    // A request below the minimum is raised to it rather than ignored, so 10 becomes 90.
    EXPECT_EQ(header->sectionSize(2), 90);
    form->Frame()->close();
    // The form need not be gone when close returns; it may take a turn of the event loop.
    ASSERT_TRUE(cvtest::WaitFor([] { return SCPTransferForm == nullptr; }));
    // Finished rows left with the window; limits and widths were written.
    EXPECT_TRUE(engine->Queue(false).empty());
    EXPECT_EQ(read("SCPMaxDownloads"), 3u);
    EXPECT_EQ(read("SCPMaxUploads"), 1u);
    EXPECT_EQ(read("SendTransColWidth1"), 222u);
    // This column was never resized here, so widths left alone, and those of the other page, are
    // stored as well.
    EXPECT_EQ(read("RecvTransColWidth4"), 150u);
    EXPECT_TRUE(read("SCPTransWidth").has_value());

    // A new row brings the window back, with the stored widths.
    Download("two");
    ASSERT_NE(SCPTransferForm, nullptr);
    // The first window is gone, so 222 can only have come from the registry.
    EXPECT_EQ(SCPTransferForm->GetPage(true).grid->header()->sectionSize(1), 222);
    EXPECT_EQ(Rows(false), 1);
    ASSERT_TRUE(cvtest::WaitFor([&] { return Ended(false, 0); }, 60000));
    EXPECT_EQ(Cell(false, 0, 3), "Finished");
    SCPTransferForm->Frame()->close();
}

// The program's quit ends every transfer at once, as Cancel does: the
// running download leaves the older file as it was and no part behind, the
// queued one never starts.
TEST_F(ScpQueueWindow, QuittingEndsEveryTransferAsCancelDoes)
{
    {
        QFile big(remote + "/huge");
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // At 1 GiB the download is still far from done when the main window closes.
        big.resize(qint64(1) << 30);
    }
    WriteFile(remote + "/next", "next");
    const QString older = dir.filePath("huge");
    // Has the name the download will use, so there is an existing file to lose if the transfer
    // wrote over it.
    WriteFile(older, "the older file");
    // With one slot, "next" has to wait behind "huge" and is still queued at the quit.
    engine->SetMaxTransfers(false, 1);
    Download("huge");
    Download("next");
    // Waits until over 1 MiB has arrived, so there is partial data that has to be cleaned up.
    ASSERT_TRUE(cvtest::WaitFor([&] { return Transfer(false, 0)->filedone > (uint64_t(1) << 20); }, 60000));
    ASSERT_EQ(Transfer(false, 1)->state, SCPState::Queued);
    {
        // The inner block destroys the main window before the checks below, as at the end of the
        // program.
        TMainForm main;
        main.show();
        main.CloseWithoutAsking();
    }
    // The queue window closed with the main window and tidied the ended
    // rows away: nothing is left running or queued.
    for (const scptransfer *t : engine->Queue(false))
        EXPECT_TRUE(IsFinalState(t->state)) << t->state;
    EXPECT_TRUE(cvtest::WaitFor([&] { return AllClosed(); }, 5000));
    // Gives late events a chance to touch the disk before the folder is looked at.
    cvtest::Settle(300);
    QFile kept(older);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("the older file"));
    // Hidden files are listed too, so a partial file under a dot name would show up, as would
    // "next" had it started.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"huge"});
}

// Needs no server, as nothing is transferred, so it does without the fixture. The tool and the
// menu item switch the same window and must agree on whether it is open.
TEST(ScpQueueWindowMain, TheViewCommandOpensAndClosesTheOneWindow)
{
    TMainForm main;
    main.show();
    TSCPHandlerForm engine;
    // Rows follow their hooks when the menus are brought up to date.
    main.UpdateMenuItems();
    ASSERT_TRUE(main.ViewSCPTransfersTool->isEnabled());
    main.ViewSCPTransfersTool->trigger();
    ASSERT_NE(SCPTransferForm, nullptr);
    // An MDI child of the main window, its tool checked while it exists.
    EXPECT_EQ(main.MdiArea()->subWindowList().size(), 1);
    EXPECT_EQ(main.MdiArea()->subWindowList().front()->widget(), SCPTransferForm);
    EXPECT_TRUE(main.ViewSCPTransfersTool->isChecked());
    EXPECT_TRUE(main.ViewSCPTransfersItem->isChecked());
    // Listed by its name on the switch bar and in the Window menu; the
    // caption names the program too.
    ASSERT_EQ(main.SwitchEntryCount(), 1);
    EXPECT_EQ(main.SwitchEntry(0).caption, "SCP Transfers");
    EXPECT_EQ(main.SwitchEntry(0).menuitem->text(), "&1 SCP Transfers");
    EXPECT_EQ(SCPTransferForm->windowTitle(), "SCP Transfers - Corvantel");
    TSCPTransferForm *first = SCPTransferForm;
    // Creating again hands back the open window instead of making a second one.
    EXPECT_EQ(TSCPTransferForm::Create(&engine), first);
    // Opened with the tool, closed with the menu item: either command undoes the other.
    main.ViewSCPTransfersItem->trigger();
    EXPECT_EQ(SCPTransferForm, nullptr);
    EXPECT_FALSE(main.ViewSCPTransfersTool->isChecked());
    EXPECT_FALSE(main.ViewSCPTransfersItem->isChecked());
    // SCPTransferForm is cleared at once, but the MDI area may drop its subwindow later. Waiting
    // keeps the old child out of the way of the reopened window.
    ASSERT_TRUE(cvtest::WaitFor([&] { return main.MdiArea()->subWindowList().isEmpty(); }));
    main.ViewSCPTransfersTool->trigger();
    EXPECT_NE(SCPTransferForm, nullptr);
    EXPECT_TRUE(main.ViewSCPTransfersTool->isChecked());
}

// A stored direct-transfer profile opened without a destination (or a
// source) is refused as a transfer by profile number is: an empty
// destination would be the root folder.
TEST(ScpQueueWindowMain, ADirectTransferWithoutBothPathsIsRefused)
{
    TMainForm main;
    TSCPHandlerForm engine;
    _conprofile *profile = NewProfile(true);
    profile->name = QStringLiteral("direct");
    profile->host = QStringLiteral("127.0.0.1");
    profile->protocol = Protocols::SCPTransfer;
    // Has to exist before the calls below: each message box blocks until something clicks Ok. It
    // also records the captions and texts compared afterwards.
    cvtest::ModalAnswerer boxes(cvtest::ModalAnswerer::Click(QMessageBox::Ok));
    // The first call has a source but an empty destination, the second a destination but an empty
    // source, so each is refused with its own message.
    main.ConnectProfileNow(profile, false, 0, QString(), QStringLiteral("/etc/hostname"));
    main.ConnectProfileNow(profile, false, 1, QStringLiteral("/tmp"), QString());
    FreeProfiles(profile);
    EXPECT_EQ(boxes.captions, (QStringList{"No destination - Corvantel", "No filename - Corvantel"}));
    EXPECT_EQ(boxes.texts, (QStringList{"No destination specified for SCP transfer",
                                        "No path/filename specified for SCP transfer"}));
    // A refusal must come before anything is queued, in either direction.
    EXPECT_TRUE(engine.Queue(false).empty());
    EXPECT_TRUE(engine.Queue(true).empty());
}
