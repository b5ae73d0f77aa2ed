// The %-codes of a session window's title and status bar fields, expanded
// from the values the window gathers; nothing here reads a window.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>

struct SessionTemplateValues {
    // The profile's own values.
    QString name, host, username;
    int port = 0;
    int protocol = 0; // 0 Telnet, 3 serial, any other SSH
    bool ssh2 = false;
    QDateTime connectTime, now;
    QLocale locale = QLocale::system();
    // Shown by %m in a status bar field only.
    QString statusMessage;

    // What the emulator shows; absent before it exists, when each code
    // keeps room for its text instead.
    struct Screen {
        int columns = 0, rows = 0;
        int lastLine = 0;
        bool wideColour = false;
        QString colourSchemeName, windowTitle;
    };
    std::optional<Screen> screen;

    // What the engine knows of the connection; absent without an engine.
    struct Link {
        enum class Peer { Pending, Known, Unreadable };
        Peer peer = Peer::Pending;
        QString peerAddress;
        uint64_t received = 0, sent = 0;
        QString userNameInUse; // empty: the profile's user name
    };
    std::optional<Link> link;
};

// `statusBar`: the pattern is a status bar field, which alone shows %m and
// keeps room for %v. `width`, when given, receives the characters the field
// needs: the text, the room kept for codes without a value yet, and one.
QString ExpandSessionTemplate(const QString &pattern, const SessionTemplateValues &values, bool statusBar,
                              int *width = nullptr);
