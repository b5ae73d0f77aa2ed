// Answers the modal dialogs that windows under test open.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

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
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                texts << box->text();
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

} // namespace cvtest
