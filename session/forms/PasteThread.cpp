/*
 * Fetches text on a worker thread and hands it to a window's callback on the GUI thread. Start
 * creates and starts the thread; Execute asks the source for text and, if there is some, queues
 * the delivery on the application object. Line ends are not touched on that path: converting them
 * is a separate function.
 */
#include "session/forms/PasteThread.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>

PasteThread::PasteThread(QObject *window, Deliver deliver, Source source)
    : window(window), deliver(std::move(deliver)), source(std::move(source))
{
    // The object deletes itself after finishing, so the pointer Start returns must not be relied
    // on beyond that.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

PasteThread *PasteThread::Start(QObject *window, Deliver deliver, Source source)
{
    if (!window || !deliver || !source)
        return nullptr;
    auto *thread = new PasteThread(window, std::move(deliver), std::move(source));
    thread->start();
    return thread;
}

PasteThread::Source PasteThread::ClipboardSource()
{
    return []() -> std::optional<QString> {
        std::optional<QString> text;
        auto read = [&text]() {
            const QMimeData *data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
            if (data && data->hasText())
                text = data->text();
        };
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return std::nullopt;
        // A blocking queued call to the caller's own thread would wait for itself forever, so the
        // GUI thread reads directly.
        if (QThread::currentThread() == app->thread())
            read();
        else
            // The GUI thread never waits for a paste thread, so this cannot deadlock.
            QMetaObject::invokeMethod(app, read, Qt::BlockingQueuedConnection);
        return text;
    };
}

void PasteThread::Execute()
{
    std::optional<QString> text;
    try {
        text = source();
    } catch (const std::bad_alloc &) {
        return; // out of memory for the copy: nothing is pasted
    }
    if (!text)
        return;
    // The window is looked at on the GUI thread only, where it is closed.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [target = window, deliver = deliver, copy = std::move(*text)]() {
            if (target)
                deliver(copy);
        },
        Qt::QueuedConnection);
}

QString PasteLineEnds(const QString &text, bool keepLineFeeds)
{
    if (keepLineFeeds)
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\r') {
            out += u'\r';
            // Skipping the LF of a pair keeps it from counting twice: "a\r\nb\n\nc" becomes
            // "a\rb\r\rc", with the blank line kept.
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        } else if (c == u'\n') {
            out += u'\r';
        } else {
            out += c;
        }
    }
    return out;
}
