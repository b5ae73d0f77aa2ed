// Every window that shows a text from outside the program (a server's
// reason, banner, prompts and instruction; a host, user or file name; a
// key's comment) shows it as it stands and stays inside the work area: each
// is fed markup that would draw a heading, a picture of the local disk and a
// link, and a text of 100,000 characters. On the offscreen screen and, in a
// child, on a 1280 x 1024 X screen framed by a window manager.
#include "core/Interactor.h"
#include "scp/forms/frmSCPConfirm.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/TextFit.h"
#include "session/forms/WindowPlace.h"
#include "session/forms/frmConClose.h"
#include "support/EventLoop.h"
#include "support/XDesktop.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QTextEdit>
#include <QTimer>

#include <functional>

#include <unistd.h>

namespace {

// A picture on the local disk that markup in a label would draw, large.
QString PicturePath()
{
    static const QString path = [] {
        const QString file = QDir::temp().filePath(QStringLiteral("cv-outside-text-%1.png").arg(getpid()));
        QImage picture(64, 64, QImage::Format_RGB32);
        picture.fill(Qt::red);
        picture.save(file);
        return file;
    }();
    return path;
}

QString Markup()
{
    return QStringLiteral("<h1>BIG</h1><img src=\"%1\" width=1400 height=1400><a href=x>log in again</a>"
                          "<font color=red>r</font>")
        .arg(PicturePath());
}

// 100,000 characters: words of every length up to one without a break of
// 20,000.
QString LongText()
{
    QString text;
    for (int i = 0; text.size() < 80000; ++i)
        text += QStringLiteral("word%1 ").arg(i) + QString(i % 50, QLatin1Char('x')) + QLatin1Char(' ');
    text += QString(20000, QLatin1Char('W'));
    return text.left(100000);
}

struct Feed {
    const char *name;
    QString text;
};

// One window that takes outside text: `show` opens it with the text and
// returns once it has been closed. `whole`: the user must be able to read
// the whole text there (it scrolls where it is long).
struct Shower {
    const char *name;
    std::function<void(const QString &text)> show;
    bool whole = false;
};

void PrintTo(const Shower &shower, std::ostream *out) { *out << shower.name; }

std::vector<QByteArray> Bytes(const QStringList &texts)
{
    std::vector<QByteArray> out;
    for (const QString &t : texts)
        out.push_back(t.toLatin1());
    return out;
}

const Shower Showers[] = {
    {"session closed reason",
     [](const QString &text) {
         TConCloseForm::Show(nullptr, QStringLiteral("The connection 'h' has been closed for the following reason:"),
                             text);
     },
     true},
    {"session closed headline",
     [](const QString &text) {
         TConCloseForm::Show(nullptr, QStringLiteral("The connection '%1' has been closed for the following reason:")
                                          .arg(text),
                             QStringLiteral("The remote host closed the connection."));
     }},
    {"login banner",
     [](const QString &text) {
         InteractorGUI gui(nullptr, nullptr);
         gui.MessageBox(QStringLiteral("The host 'h' sent the following login banner:\r\n\r\n%1").arg(text),
                        QStringLiteral("Login banner - Corvantel"), MB::OK | MB::IconInformation);
     },
     true},
    {"server message",
     [](const QString &text) {
         static InteractorGUI gui(nullptr, nullptr);
         gui.ShowMessage(text, QStringLiteral("Channel open failed - Corvantel"), MB::OK | MB::IconWarning);
         cvtest::WaitFor(
             [] {
                 for (QWidget *w : QApplication::topLevelWidgets())
                     if (qobject_cast<QMessageBox *>(w) && w->isVisible())
                         return false;
                 return true;
             },
             60000);
     },
     true},
    {"keyboard-interactive prompt",
     [](const QString &text) {
         InteractorGUI gui(nullptr, nullptr);
         std::vector<QByteArray> prompts = Bytes({text, QStringLiteral("Code:")});
         QStringList answers;
         gui.AskKeyboardInteractive("", QStringLiteral("h"), prompts, {0, 1}, "", answers);
     }},
    {"keyboard-interactive instruction",
     [](const QString &text) {
         InteractorGUI gui(nullptr, nullptr);
         std::vector<QByteArray> prompts = Bytes({QStringLiteral("Code:")});
         QStringList answers;
         gui.AskKeyboardInteractive("", QStringLiteral("h"), prompts, {1}, text.toLatin1(), answers);
     },
     true},
    {"keyboard-interactive title and host",
     [](const QString &text) {
         InteractorGUI gui(nullptr, nullptr);
         std::vector<QByteArray> prompts = Bytes({QStringLiteral("Password:")});
         QStringList answers;
         gui.AskKeyboardInteractive(text.toLatin1(), text, prompts, {0}, "", answers);
     }},
    {"keyboard-interactive, the most prompts",
     [](const QString &text) {
         InteractorGUI gui(nullptr, nullptr);
         QStringList many;
         for (int i = 0; i < 100; ++i)
             many << text.left(300);
         std::vector<QByteArray> prompts = Bytes(many);
         QStringList answers;
         gui.AskKeyboardInteractive("", QStringLiteral("h"), prompts, std::vector<uint8_t>(100, 1), "", answers);
     }},
    {"user name and password",
     [](const QString &text) {
         InteractorGUI gui(nullptr, nullptr);
         gui.AskUserNameAndPassword(QStringLiteral("u"), QString(), text, nullptr);
     }},
    {"password",
     [](const QString &text) {
         InteractorGUI gui(nullptr, nullptr);
         gui.AskPassword(QString(), text, text, nullptr);
     }},
    {"user name",
     [](const QString &text) {
         InteractorGUI gui(nullptr, nullptr);
         gui.AskUserName(QString(), text, nullptr);
     }},
    {"key pass phrase",
     [](const QString &text) {
         InteractorGUI gui(nullptr, nullptr);
         QString phrase;
         gui.AskKeyPassphrase(text, text, phrase);
     }},
    {"unknown host key",
     [](const QString &text) {
         InteractorGUI gui(nullptr, nullptr);
         gui.AskHostKeyUnknown(text, QStringLiteral("ssh-rsa"), 2048, QStringLiteral("00:11"),
                               QStringLiteral("SHA256:0011"));
     }},
    {"SCP delete",
     [](const QString &text) {
         TSCPDeleteConfirmForm dialog(nullptr, {text});
         dialog.exec();
     },
     true},
    {"SCP replace",
     [](const QString &text) {
         TSCPFileReplaceForm dialog(nullptr);
         dialog.SetDetails(text, text, true, QStringLiteral("now"), 1, 2);
         dialog.exec();
     },
     true},
    {"SCP error",
     [](const QString &text) {
         QMessageBox::warning(nullptr, QStringLiteral("Error Deleting File or Folder"), text);
     },
     true},
};

bool OnX() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// What a label shows, without the places to break added to long words and
// with an accelerator's "&" gone.
QString Shown(const QLabel *label)
{
    QString text = label->text();
    text.remove(QChar(0x200B));
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&'));
    return text.replace(QChar(1), QLatin1Char('&'));
}

void SaveShot(QWidget *window, const QString &name)
{
    const QString folder = QStringLiteral(CV_BINARY_DIR "/test-artefacts");
    if (!QDir().mkpath(folder))
        return;
    QString file = QStringLiteral("%1/outside-text-%2-%3").arg(folder, name, QGuiApplication::platformName());
    file.replace(QLatin1Char(' '), QLatin1Char('-')).replace(QLatin1Char(','), QString());
    if (OnX()) {
        const QRect frame = window->frameGeometry();
        window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(file + ".png");
    } else {
        window->grab().save(file + ".png");
    }
}

// The window shows `text` as it stands, nothing of it as markup, and lies
// inside the work area; where the whole text matters, it is all there.
void ExpectPlainAndInside(QWidget *window, const QString &text, bool whole)
{
    const QRect area = window->screen()->availableGeometry();
    const QRect frame = window->frameGeometry();
    EXPECT_TRUE(area.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                      << frame.height() << " in " << area.width() << "x" << area.height();
    bool found = window->windowTitle().contains(text.left(40));
    bool foundWhole = false;
    for (const QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(window))
            continue;
        // A label left to guess reads this as markup.
        EXPECT_FALSE(label->textFormat() != Qt::PlainText && Qt::mightBeRichText(label->text()))
            << "a label shows markup: " << label->text().left(80).toStdString();
        // A line too long for its place is cut in the middle.
        found |= Shown(label).contains(text.left(40)) || Shown(label).startsWith(text.left(8));
    }
    // Also in the details a button shows.
    for (const QLineEdit *edit : window->findChildren<QLineEdit *>())
        found |= edit->text().contains(text.left(40));
    for (const QTextEdit *view : window->findChildren<QTextEdit *>()) {
        if (!view->isVisibleTo(window))
            continue;
        EXPECT_FALSE(view->acceptRichText() && Qt::mightBeRichText(view->toHtml()) &&
                     !view->toPlainText().contains(QStringLiteral("<h1>")))
            << "a view shows markup";
        const QString plain = view->toPlainText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        found |= plain.contains(text.left(40));
        foundWhole |= plain.contains(text);
        // What does not fit scrolls, and the view is inside the window.
        if (plain.contains(text) && view->heightForWidth(view->width()) > view->height() + 2) {
            EXPECT_GT(view->verticalScrollBar()->maximum(), 0) << "a long text that cannot scroll";
        }
        EXPECT_TRUE(window->rect().contains(QRect(view->mapTo(window, QPoint()), view->size())));
    }
    EXPECT_TRUE(found) << "the text is not shown as it stands";
    if (whole && !foundWhole) {
        // Short enough to fit: a label holds it all, and has the room.
        bool inLabel = false;
        for (const QLabel *label : window->findChildren<QLabel *>())
            inLabel |= label->isVisibleTo(window) && Shown(label).contains(text) &&
                       (!label->wordWrap() || label->heightForWidth(label->width()) <= label->height() + 2);
        EXPECT_TRUE(inLabel) << "the whole text cannot be read";
    }
    // The buttons are on the window, where they can be reached.
    for (const QWidget *button : window->findChildren<QAbstractButton *>())
        if (button->isVisibleTo(window) && button->parentWidget() == window) {
            EXPECT_TRUE(window->rect().contains(button->geometry())) << "a button off its window";
        }
}

class OutsideText : public ::testing::TestWithParam<Shower> {
protected:
    static void SetUpTestSuite()
    {
        // What the program installs at start-up and with its main window.
        InstallTextFit();
        KeepOpeningWindowsInWorkArea();
    }
};

TEST_P(OutsideText, ShownAsItStandsInsideTheWorkArea)
{
    const Shower &shower = GetParam();
    for (const Feed &feed : {Feed{"markup", Markup()}, Feed{"long", LongText()}}) {
        SCOPED_TRACE(feed.name);
        QSet<QWidget *> before;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible())
                before.insert(w);
        bool checked = false;
        QRect last;
        QElapsedTimer waiting;
        waiting.start();
        QTimer poll;
        poll.setInterval(50);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (checked || !w->isVisible() || before.contains(w) || !qobject_cast<QDialog *>(w))
                    continue;
                // Once the window manager has framed and placed it.
                const QRect now = w->frameGeometry();
                const bool framed = !OnX() || now != w->geometry() || waiting.elapsed() > 10000;
                if (!framed || now != last) {
                    last = now;
                    continue;
                }
                checked = true;
                SaveShot(w, QStringLiteral("%1-%2").arg(QLatin1String(shower.name), QLatin1String(feed.name)));
                ExpectPlainAndInside(w, feed.text, shower.whole);
                if (auto *box = qobject_cast<QMessageBox *>(w); box && !box->isModal())
                    box->close();
                else
                    static_cast<QDialog *>(w)->reject();
            }
        });
        poll.start();
        shower.show(feed.text);
        EXPECT_TRUE(cvtest::WaitFor([&] { return checked; }, 60000));
        poll.stop();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWindow, OutsideText, ::testing::ValuesIn(Showers),
                         [](const ::testing::TestParamInfo<Shower> &info) {
                             QString name = QString::fromLatin1(info.param.name);
                             name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("_"));
                             return name.toStdString();
                         });

// The same windows on a 1280 x 1024 X screen, framed by a window manager.
TEST(OutsideTextOnX, ShownAsItStandsInsideTheWorkArea)
{
    if (qEnvironmentVariableIsSet("CV_OUTSIDE_CHILD"))
        GTEST_SKIP() << "the child shows the windows itself";
    cvtest::XDisplay display;
    if (!display.Start(false, QStringLiteral("1280x1024")))
        GTEST_SKIP() << display.error.toStdString();
    QString output;
    EXPECT_EQ(cvtest::RunChild(display, QStringLiteral("EveryWindow/OutsideText.*"), output,
                               QStringLiteral("CV_OUTSIDE_CHILD")),
              0)
        << output.toStdString();
}

} // namespace
