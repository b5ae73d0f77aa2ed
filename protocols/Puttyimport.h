// PuTTY's saved sessions, as PuTTY keeps them on Linux: one file a session in
// ~/.putty/sessions, named by the session's name with bytes escaped as "%XX",
// holding "key=value" lines. Each becomes a connection profile.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

struct _conprofile;
class Interactor;

// The values of one session. PuTTY's files carry no types: a string is the
// text as written, an integer a decimal number (anything else is unreadable).
class PuttySession {
public:
    // False when the file cannot be read.
    bool Read(const QString &path);
    // The values of a file's content.
    void Load(const QByteArray &text);
    void Set(const QString &key, const QString &value) { values.insert(key, value); }
    // A missing value reads as empty.
    QString String(const QString &key) const { return values.value(key); }
    std::optional<int32_t> Integer(const QString &key) const;

private:
    QHash<QString, QString> values;
};

// ~/.putty/sessions
QString PuttySessionsFolder();
// The session's name from its file name: each "%" and two hexadecimal digits
// is one byte (decoded once), the bytes read as UTF-8, or Latin-1 when they
// are not valid UTF-8; "%00" stays as it is.
QString DecodePuttySessionName(const QString &fileName);

// A new profile for the session, a copy of `folder` (not linked); null when
// the session cannot be imported. Key files are added to the key pair list
// through `interactor`. `dpiY`: the screen's vertical pixels per inch.
_conprofile *ImportPuttySession(const PuttySession &session, const QString &fileName, const _conprofile *folder,
                                Interactor *interactor, int dpiY);
