/*
 * Turns a saved PuTTY session into a connection profile. PuttySession splits the file's text into
 * a table of strings, and its Integer reads numbers strictly, so a missing and a malformed number
 * look the same to the import. ImportPuttySession copies the folder's profile and then overwrites
 * it field by field: some settings fall back to a fixed default when the session lacks them,
 * others keep the folder's value. The session has to be loaded before it is imported.
 */
#include "protocols/Puttyimport.h"

#include "core/Profile.h"
#include "core/Util.h"
#include "protocols/Sshpubkey.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>
#include <ctime>
#include <vector>

bool PuttySession::Read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    Load(file.readAll());
    return true;
}

// Values are added to those already held, and a key that comes again replaces the earlier value.
void PuttySession::Load(const QByteArray &text)
{
    // PuTTY writes "key=value" lines; the value runs to the end of the line.
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &line : lines) {
        // Only the first '=' splits, so "PortForwardings=L8080=web:80" gives the value
        // "L8080=web:80". A line without '=' or with nothing before it is passed over.
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        values.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
    }
}

std::optional<int32_t> PuttySession::Integer(const QString &key) const
{
    const auto it = values.constFind(key);
    if (it == values.cend())
        return std::nullopt;
    // The pattern refuses what toInt would let through, such as surrounding spaces. Ten digits can
    // still be too large: 2147483648 matches, but toInt fails and the result is empty.
    static const QRegularExpression decimal(QStringLiteral("^-?[0-9]{1,10}$"));
    if (!decimal.match(*it).hasMatch())
        return std::nullopt;
    bool ok = false;
    const int32_t v = it->toInt(&ok, 10);
    return ok ? std::optional<int32_t>(v) : std::nullopt;
}

QString PuttySessionsFolder()
{
    return QDir::homePath() + QStringLiteral("/.putty/sessions");
}

QString DecodePuttySessionName(const QString &fileName)
{
    const QByteArray in = fileName.toLatin1();
    QByteArray bytes;
    const auto hex = [](char c) { return HexDigitValue(char16_t(uchar(c))); };
    for (qsizetype i = 0; i < in.size(); ++i) {
        // For "%20" the code is 2 * 16 + 0 = 32, a space. Stepping past both digits keeps the
        // result from being decoded again: "%2541" becomes "%41", not "A". A '%' without two
        // hexadecimal digits behind it is kept as written.
        if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            const int code = hex(in[i + 1]) * 16 + hex(in[i + 2]);
            if (code != 0) {
                bytes += char(code);
                i += 2;
                continue;
            }
        }
        bytes += in[i];
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(bytes);
    return utf8.hasError() ? QString::fromLatin1(bytes) : decoded;
}

namespace {

bool NonZero(const std::optional<int32_t> &v)
{
    return v && *v != 0;
}

// Entries of the form [4|6](L|R)port=host:port; PuTTY's dynamic forwards and
// forms with a listening address are passed over.
void ReadForwardings(const QString &text, std::vector<portforward> &local, std::vector<portforward> &remote)
{
    // "4L8080=db:5432" gives a local forward from 8080 to port 5432 on db; the leading 4 or 6 is
    // matched but not kept. A host with a colon in it does not match.
    static const QRegularExpression entry(QStringLiteral("^[46]?([LR])([0-9]{1,5})=([^:]+):([0-9]{1,5})$"));
    for (const QString &item : text.split(u',', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = entry.match(item);
        if (!m.hasMatch())
            continue;
        const uint32_t from = m.captured(2).toUInt(), to = m.captured(4).toUInt();
        // Five digits reach 99999, so the range is checked before the casts to 16 bits below.
        if (from < 1 || from > 65535 || to < 1 || to > 65535)
            continue;
        std::vector<portforward> &list = m.captured(1) == u'L' ? local : remote;
        // A full list skips the entry but does not end the loop, as later entries may belong to
        // the other list.
        if (list.size() >= (&list == &local ? MaxLocalForwards : MaxRemoteForwards))
            continue;
        portforward f;
        f.local = uint16_t(from);
        f.remote = uint16_t(to);
        f.remotehost = m.captured(3);
        f.comment = QStringLiteral("");
        list.push_back(f);
    }
}

} // namespace

_conprofile *ImportPuttySession(const PuttySession &s, const QString &fileName, const _conprofile *folder,
                                Interactor *interactor, int dpiY)
{
    _conprofile *p = CopyProfile(folder);
    if (!p)
        return nullptr;
    p->inheritbits = {};
    p->id = IssueProfileId();
    p->created = uint32_t(std::time(nullptr));
    p->name = DecodePuttySessionName(fileName);

    const QString hostName = s.String(QStringLiteral("HostName"));
    const qsizetype at = hostName.indexOf(u'@');
    if (at >= 0) {
        p->username = hostName.left(at);
        p->host = hostName.mid(at + 1);
    } else {
        p->host = hostName;
        p->username = s.String(QStringLiteral("UserName"));
    }
    p->password = QStringLiteral("");
    if (const QString v = s.String(QStringLiteral("WinTitle")); !v.isEmpty())
        p->windowtitle = v;
    if (const QString v = s.String(QStringLiteral("BellWaveFile")); !v.isEmpty())
        p->beepsound = v;
    const QString answerback = s.String(QStringLiteral("Answerback"));
    p->answerback = (answerback.isEmpty() || answerback == u"PuTTY" || answerback == u"PuTTYAnswerback")
                        ? QString()
                        : answerback;
    for (int i = 0; i < LoginScriptPairs; ++i) {
        p->waitfor[size_t(i)] = QString();
        p->thensend[size_t(i)] = QString();
        p->hiddenthensend[size_t(i)] = 0;
    }
    p->scplocpath = QString();
    p->scprempath = QString();
    p->colourscheme = 0;

    // A port outside 1..65535 is unreadable.
    const std::optional<int32_t> port = s.Integer(QStringLiteral("PortNumber"));
    // Zero marks the port as not given; the default is filled in once the protocol is known.
    p->port = (port && *port >= 1 && *port <= 65535) ? uint32_t(*port) : 0;

    const QString face = s.String(QStringLiteral("Font"));
    if (!face.isEmpty()) {
        const auto height = s.Integer(QStringLiteral("FontHeight"));
        const auto bold = s.Integer(QStringLiteral("FontIsBold"));
        const auto charSet = s.Integer(QStringLiteral("FontCharSet"));
        // A face without a readable height, weight or character set ends the import, so the copy
        // is freed here. Without a face the folder's font stays.
        if (!height || !bold || !charSet) {
            FreeProfiles(p);
            return nullptr;
        }
        LogFont font;
        // Points become pixels, stored negative: 10 points at 96 pixels per inch are 13.33,
        // rounded to 13 and kept as -13.
        font.height = -int32_t(std::lround(double(*height) * dpiY / 72.0));
        font.width = 0;
        font.weight = *bold != 0 ? 700 : 400;
        font.charSet = uint8_t(*charSet);
        font.faceName.fill(0);
        // The face name field holds 31 characters and its terminator.
        const QString cut = face.left(int(font.faceName.size()) - 1);
        for (qsizetype i = 0; i < cut.size(); ++i)
            font.faceName[size_t(i)] = cut.at(i).unicode();
        p->font = font;
    }

    // The flags are built up from zero, so the folder's flags do not carry over. A missing number
    // compares unequal to any value and leaves its flag off; BackspaceIsDelete is the exception,
    // where missing counts as 0.
    uint32_t flags = 0;
    const auto backspace = s.Integer(QStringLiteral("BackspaceIsDelete"));
    if (!backspace || *backspace == 0)
        flags |= 0x40000000u;
    if (NonZero(s.Integer(QStringLiteral("TCPNoDelay"))))
        flags |= 0x4;
    if (s.Integer(QStringLiteral("LinuxFunctionKeys")) == 4)
        flags |= 0x20;
    if (s.Integer(QStringLiteral("BlinkCur")) == 0)
        flags |= 0x200;
    if (s.Integer(QStringLiteral("ProxyType")) == 0)
        flags |= 0x2000;
    const auto beep = s.Integer(QStringLiteral("Beep"));
    if (beep == 0)
        flags |= 0x4000;
    if (beep == 3)
        flags |= 0x8000;
    const auto width = s.Integer(QStringLiteral("TermWidth")), height = s.Integer(QStringLiteral("TermHeight"));
    // 80x24 and 80x25 leave the flag off, while 132x24 sets it. With either number missing it
    // stays off.
    if (width && height && !(*width == 80 && (*height == 24 || *height == 25)))
        flags |= 0x20000;
    if (const auto log = s.Integer(QStringLiteral("LogType")); log && *log >= 1)
        flags |= 0x200000;
    if (s.String(QStringLiteral("LineCodePage")) == u"UTF-8")
        flags |= 0x400000;
    if (NonZero(s.Integer(QStringLiteral("X11Forward"))))
        flags |= 0x800000;
    if (NonZero(s.Integer(QStringLiteral("AgentFwd"))))
        flags |= 0x8000000;
    p->flags = flags;

    if (const auto keepalive = s.Integer(QStringLiteral("PingIntervalSecs")); keepalive && *keepalive >= 0)
        p->keepalives = uint32_t(*keepalive);
    p->initx = width && *width > 0 ? uint32_t(*width) : 80;
    p->inity = height && *height > 0 ? uint32_t(*height) : 24;

    p->protocol = s.String(QStringLiteral("Protocol")) == u"ssh" ? 1 : 0;
    // A PortNumber of 70000 was turned into 0 above, so it becomes 22 for ssh and 23 for anything
    // else.
    if (p->port == 0)
        p->port = p->protocol == 1 ? 22 : 23;
    p->compresslevel = NonZero(s.Integer(QStringLiteral("Compression"))) ? 6 : 0;
    const auto sshProt = s.Integer(QStringLiteral("SshProt"));
    p->sshver = sshProt == 0 ? 1 : (sshProt == 3 ? 2 : 0);

    const QString keyFile = s.String(QStringLiteral("PublicKeyFile"));
    if (!keyFile.isEmpty()) {
        p->authtype = 1;
        int ssh2Id = 0, ssh1Id = 0;
        // No public key file of its own: an empty path matches no other key.
        AddKeypair(interactor, keyFile, QStringLiteral(""), false, false, &ssh2Id, &ssh1Id);
        p->ssh2keyid = uint32_t(ssh2Id);
        p->ssh1keyid = uint32_t(ssh1Id);
        // A key file that gave only an SSH-1 id overrides the version taken from SshProt.
        if (ssh1Id != 0 && ssh2Id == 0)
            p->sshver = 1;
    } else {
        p->authtype = 2;
        p->ssh1keyid = 0;
        p->ssh2keyid = 0;
    }

    const QString type = s.String(QStringLiteral("TerminalType"));
    // Any "vt" type but the two-letter one is the vt100 family (vt220 too).
    if (type.size() > 2 && type.startsWith(QStringLiteral("vt")))
        p->terminaltype = 1;
    else if (type.size() >= 5 && type.mid(1, 4) == u"inux")
        p->terminaltype = 0;
    else
        p->terminaltype = 2;
    // "xterm-256color" gets type 2 and "vt220" type 1; both keep their full name here, since the
    // number alone would lose it.
    if (type != u"xterm" && type != u"linux" && type != u"vt100") {
        p->flags2 |= ProfileFlag2::CustomTermType;
        p->termtypestring = type;
    } else {
        p->termtypestring = QString();
    }

    // The folder's forwards stay; the session's are added behind them.
    std::vector<portforward> local(p->localforward, p->localforward + p->localforwardcount);
    std::vector<portforward> remote(p->remoteforward, p->remoteforward + p->remoteforwardcount);
    // The lists already hold the folder's entries, which therefore count towards the limits.
    ReadForwardings(s.String(QStringLiteral("PortForwardings")), local, remote);
    p->SetLocalForwards(local.data(), uint32_t(local.size()));
    p->SetRemoteForwards(remote.data(), uint32_t(remote.size()));
    return p;
}
