#include "session/forms/DialogHelp.h"

#include "session/forms/SessionHost.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QKeyEvent>

namespace {

// Watches the application's events for those that reach the dialog's own
// controls: an edit field takes every key it is given, so F1 typed there
// never reaches the dialog itself.
class DialogHelpFilter : public QObject {
public:
    DialogHelpFilter(QDialog *dialog, QString topic) : QObject(dialog), dialog(dialog), topic(std::move(topic)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::KeyRelease && type != QEvent::QueryWhatsThis && type != QEvent::WhatsThis)
            return false;
        auto *widget = qobject_cast<QWidget *>(watched);
        if (!widget || widget->window() != dialog)
            return false;
        if (type == QEvent::KeyRelease) {
            const auto *key = static_cast<QKeyEvent *>(event);
            if (key->key() != Qt::Key_F1 || key->isAutoRepeat())
                return false;
        }
        event->accept();
        if (type != QEvent::QueryWhatsThis)
            SessionHost().ShowHelpTopic(topic);
        return true;
    }

private:
    QDialog *dialog;
    QString topic;
};

} // namespace

void InstallDialogHelp(QDialog *dialog, const QString &topic)
{
    dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, true);
    QCoreApplication::instance()->installEventFilter(new DialogHelpFilter(dialog, topic));
}
