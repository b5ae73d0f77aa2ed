// Answers the modal dialogs that windows under test open.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <deque>
#include <functional>
#include <initializer_list>

namespace cvtest {

// While alive, hands every modal dialog that opens to `answer` (which closes
// it) and remembers its caption.
class ModalAnswerer {
public:
    explicit ModalAnswerer(std::function<void(QWidget *)> answer) : answer(std::move(answer))
    {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal || modal == last)
                return;
            last = modal;
            captions << modal->windowTitle();
            // Without the places to break that a box adds to long words.
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                texts << QString(box->text()).remove(QChar(0x200B));
            this->answer(modal);
        });
        timer.start();
    }
    QStringList captions;
    QStringList texts;

    static void Reject(QWidget *w)
    {
        if (auto *d = qobject_cast<QDialog *>(w))
            d->reject();
    }
    static void Accept(QWidget *w)
    {
        if (auto *d = qobject_cast<QDialog *>(w))
            d->accept();
    }

    // Clicks the box's button (or accepts any other dialog).
    static std::function<void(QWidget *)> Click(QMessageBox::StandardButton button)
    {
        return [button](QWidget *w) {
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                if (QAbstractButton *b = box->button(button))
                    b->click();
                else
                    box->done(button);
            } else if (auto *d = qobject_cast<QDialog *>(w)) {
                d->accept();
            }
        };
    }

private:
    std::function<void(QWidget *)> answer;
    QTimer timer;
    QPointer<QWidget> last;
};

// Answers the modal dialogs that open one step each, in order. Each step
// runs from the event loop, not from inside the answering timer, so that a
// step that opens the next modal dialog gets it answered too. A dialog
// beyond the steps is cancelled (and counts as unexpected).
class ModalScript {
public:
    using Step = std::function<void(QWidget *)>;
    explicit ModalScript(std::initializer_list<Step> list) : steps(list) {}
    QStringList Captions() const { return answerer.captions; }
    QStringList Texts() const { return answerer.texts; }
    bool Done() const { return steps.empty(); }
    int Unexpected() const { return unexpected; }

    static Step Press(QMessageBox::StandardButton button) { return ModalAnswerer::Click(button); }

private:
    std::deque<Step> steps;
    int unexpected = 0;
    ModalAnswerer answerer{[this](QWidget *w) {
        if (steps.empty()) {
            ++unexpected;
            if (auto *box = qobject_cast<QMessageBox *>(w))
                box->done(QMessageBox::Cancel);
            else
                ModalAnswerer::Reject(w);
            return;
        }
        Step step = steps.front();
        steps.pop_front();
        QPointer<QWidget> target = w;
        QTimer::singleShot(0, w, [step, target] {
            if (target)
                step(target);
        });
    }};
};

// Local files dragged in from outside the program and dropped at `at` of
// `target` (a list's viewport); whether the drop was taken.
inline bool DropLocalFiles(QWidget *target, QPoint at, const QStringList &paths)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

} // namespace cvtest
