// A paste into a session window. The clipboard's text is fetched off the
// window's own call path, so a slow clipboard owner (one that renders its
// data on request) holds up no key or socket handling while it answers,
// and the text is handed back to the window on the GUI thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QThread>

#include <functional>
#include <optional>

class PasteThread : public QThread {
    Q_OBJECT
public:
    // Where the text comes from: the clipboard's Unicode text, or none.
    using Source = std::function<std::optional<QString>()>;
    // Receives the text on the GUI thread.
    using Deliver = std::function<void(const QString &text)>;

    // Starts a paste for `window`; the thread frees itself when done. The
    // text is dropped when the window is gone by the time it arrives.
    static PasteThread *Start(QObject *window, Deliver deliver, Source source = ClipboardSource());

    // The system clipboard's text. The toolkit lets only the GUI thread
    // touch the clipboard, so the worker asks it there and waits.
    static Source ClipboardSource();

protected:
    void run() override { Execute(); }

private:
    PasteThread(QObject *window, Deliver deliver, Source source);
    void Execute();

    QPointer<QObject> window;
    Deliver deliver;
    Source source;
};

// The text a paste sends. Without keepLineFeeds every line ending (CR LF,
// a lone LF or a lone CR) becomes one CR, the Return key's character, so a
// multi-line text from any system arrives as separate lines.
QString PasteLineEnds(const QString &text, bool keepLineFeeds);
