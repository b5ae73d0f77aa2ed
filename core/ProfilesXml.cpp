/*
 * Turns a tree of profiles into an XML document and reads such a document back into an existing
 * tree. Writing is one recursive walk that builds the whole text in memory before it goes to disk.
 * Reading runs in a fixed order: the raw bytes are measured against the size, nesting and count
 * limits, then TinyXML parses them, then each profile element becomes a profile that is checked
 * and linked below the given root. The measuring has to come first, because the parser and the
 * tree reader both recurse with the nesting and the parser holds the whole document in memory.
 * Problems inside a parsed document go through one shared box counter and do not stop the import.
 */
#include "core/ProfilesXml.h"

#include "core/Profile.h"
#include "core/Profiles.h"
#include "platform/AtomicFile.h"
#include "core/Interactor.h"

#include <QFile>

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>

namespace {

// Caption for a file that cannot be read, is past a limit or does not parse; ImportError heads the
// problems found in a document that did parse.
const QString LoadError = QStringLiteral("Load error");
const QString ImportError = QStringLiteral("Import error");
const QString NoDocument = QStringLiteral("The XML file does not appear to contain a document");

// A file past the importer's limits is a document it will not read, which
// the user should not take for a file that is not XML at all.
QString TooLarge()
{
    return QStringLiteral("The XML file is larger than %1 MiB and was not imported.")
        .arg(MaxProfilesXmlSize / (1024 * 1024));
}

QString TooDeep()
{
    return QStringLiteral("The XML file has elements nested deeper than %1 levels and was not imported.")
        .arg(MaxProfilesXmlNesting);
}

// Without an interactor nothing is shown, so callers without one learn of a failure from the
// return value alone.
void Warn(Interactor *interactor, const QString &text, const QString &caption)
{
    if (interactor)
        interactor->MessageBox(text, caption, MB::OK | MB::IconWarning);
}

// Appends one code point as one to four bytes. For U+20AC the third branch gives E2 (0xE0 | 2), 82
// (0x80 | 2) and AC (0x80 | 0x2C). The code point must be no surrogate half and at most 0x10FFFF;
// nothing here checks that, XmlEscapeUtf8 sees to it.
void PutUtf8(QByteArray &out, uint32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// ------------------------------------------------------------------ writing

class Writer {
public:
    QByteArray out;

    // Writes one profile and, by calling itself, everything below it. The depth only sets the
    // indentation: a top profile has depth 0 and gets one tab.
    void Profile(const _conprofile *p, int depth)
    {
        const QByteArray t(depth + 1, '\t');
        out += t + "<profile \n";
        auto text = [&](const char *name, const QString &value) {
            out += t + ' ' + name + "=\"" + XmlEscapeUtf8(value) + "\"\n";
        };
        // A null text is left out altogether, so an import finds no attribute and keeps what the
        // new profile starts with.
        auto optional = [&](const char *name, const QString &value) {
            if (!value.isNull())
                text(name, value);
        };
        auto number = [&](const char *name, int64_t value) {
            out += t + ' ' + name + "=\"" + QByteArray::number(qlonglong(value)) + "\"\n";
        };
        // Pads to eight upper-case digits, so 0x1F becomes "0000001F"; ReadHex takes at most eight
        // digits and no "0x" in front.
        auto hex = [&](const char *name, uint32_t value) {
            out += t + ' ' + name + "=\"" + QByteArray::number(value, 16).toUpper().rightJustified(8, '0') + "\"\n";
        };
        text("name", p->name);
        text("host", p->host);
        text("username", p->username);
        text("windowtitle", p->windowtitle);
        text("statusbar", p->statusbar);
        optional("answerback", p->answerback);
        optional("termtypestring", p->termtypestring);
        optional("serialport", p->serialport);
        text("beepsound", p->beepsound);
        number("port", p->port);
        hex("flags", p->flags);
        hex("flags2", p->flags2);
        number("keepalives", p->keepalives);
        number("protocol", p->protocol);
        number("initx", p->initx);
        number("inity", p->inity);
        number("sshver", p->sshver);
        number("authtype", p->authtype);
        number("ssh1keyid", p->ssh1keyid);
        number("ssh2keyid", p->ssh2keyid);
        number("compresslevel", p->compresslevel);
        number("terminaltype", p->terminaltype);
        number("connectaction", p->connectaction);
        number("icon", p->icon);
        optional("scplocpath", p->scplocpath);
        optional("scprempath", p->scprempath);
        // This attribute is written for every profile, so it can carry the ">" that ends the start
        // tag. An attribute added after it would land outside the tag.
        out += t + " colourscheme=\"" + QByteArray::number(p->colourscheme) + "\">\n";

        const QByteArray f = t + '\t';
        const LogFont &font = p->font;
        out += f + "<font \n";
        auto fontNumber = [&](const char *name, int64_t value) {
            out += f + ' ' + name + "=\"" + QByteArray::number(qlonglong(value)) + "\"\n";
        };
        fontNumber("height", font.height);
        fontNumber("width", font.width);
        fontNumber("escapement", font.escapement);
        fontNumber("orientation", font.orientation);
        fontNumber("weight", font.weight);
        fontNumber("italic", font.italic);
        fontNumber("underline", font.underline);
        fontNumber("strikeout", font.strikeOut);
        fontNumber("charset", font.charSet);
        fontNumber("outprecision", font.outPrecision);
        fontNumber("clipprecision", font.clipPrecision);
        fontNumber("quality", font.quality);
        fontNumber("pitch", font.pitchAndFamily);
        out += f + " facename=\"" + XmlEscapeUtf8(font.Face()) + "\" />\n";

        // The first pair with neither text ends the list, so pairs behind such a gap are not
        // written. The id is the pair's index, which puts it back into the same slot on import.
        for (int i = 0; i < LoginScriptPairs; ++i) {
            if (p->waitfor[size_t(i)].isNull() && p->thensend[size_t(i)].isNull())
                break;
            out += f + "<waitsend id=\"" + QByteArray::number(i) + "\" ";
            if (!p->waitfor[size_t(i)].isNull())
                out += "waitfor=\"" + XmlEscapeUtf8(p->waitfor[size_t(i)]) + "\" ";
            if (!p->thensend[size_t(i)].isNull()) {
                // A hidden text stays out of the readable file; only a marker takes its place. The
                // import then sets the hidden flag with an empty text, and the user has to enter
                // the text again.
                if (p->hiddenthensend[size_t(i)])
                    out += "hiddenthensend=\"yes\" ";
                else
                    out += "thensend=\"" + XmlEscapeUtf8(p->thensend[size_t(i)]) + "\" ";
            }
            out += "/>\n";
        }
        Forwards("localforward", p->localforward, p->localforwardcount, f);
        Forwards("remoteforward", p->remoteforward, p->remoteforwardcount, f);
        // Children come last and inside the parent's element, in sibling order, which the import
        // keeps by appending.
        for (const _conprofile *c = p->firstchild; c; c = c->nextsibling)
            Profile(c, depth + 1);
        out += t + "</profile>\n";
    }

    // Each forward is one empty element; the element name is all that tells local from remote
    // ones, since both hold the same attributes.
    void Forwards(const char *element, const portforward *ports, uint32_t count, const QByteArray &f)
    {
        for (uint32_t i = 0; i < count; ++i) {
            const portforward &pf = ports[i];
            out += f + '<' + element + " \n";
            out += f + " local=\"" + QByteArray::number(pf.local) + "\"\n";
            out += f + " remote=\"" + QByteArray::number(pf.remote) + "\"\n";
            out += f + " remotehost=\"" + XmlEscapeUtf8(pf.remotehost) + "\"\n";
            out += f + " comment=\"" + XmlEscapeUtf8(pf.comment) + "\"\n";
            out += f + " protocol=\"" + QByteArray::number(pf.protocol) + "\" />\n";
        }
    }
};

// ------------------------------------------------------------------ reading

// Numbers are taken only when the whole text is one and it fits the field:
// a port of 70000 or a count past 32 bits is no number, never a cut one.
std::optional<int64_t> Decimal(const char *text, int64_t low, int64_t high)
{
    // A null text counts as no number, so the result of a lookup for a missing attribute can be
    // passed in directly.
    if (!text)
        return std::nullopt;
    const char *s = text;
    bool negative = false;
    if (*s == '-') {
        negative = true;
        ++s;
    }
    // Rejects the empty text and a lone "-".
    if (!*s)
        return std::nullopt;
    int64_t value = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9')
            return std::nullopt;
        value = value * 10 + (*s - '0');
        // Stopping at 2^33 keeps the next multiplication by ten far from the end of 64 bits,
        // however many digits follow. The bound still lies above every 32-bit value, so the range
        // check below decides for those.
        if (value > int64_t(1) << 33)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

// The field's own type gives the range. A present but unusable value becomes 0, not the default:
// for a uint8_t field "255" is kept, while "256" and "12x" both give 0.
template <typename T> void ReadNumber(const TiXmlElement *e, const char *name, T &field)
{
    const char *text = e->Attribute(name);
    if (!text)
        return; // a missing attribute keeps the default
    const auto value = Decimal(text, int64_t(std::numeric_limits<T>::min()), int64_t(std::numeric_limits<T>::max()));
    field = value ? T(*value) : T(0);
}

// Like ReadNumber, but with the range of a port instead of the field's 32 bits: "70000" gives 0,
// and a missing attribute leaves the field alone.
void ReadPort(const TiXmlElement *e, const char *name, uint32_t &field)
{
    if (const char *text = e->Attribute(name)) {
        const auto value = Decimal(text, 0, 65535);
        field = value ? uint32_t(*value) : 0;
    }
}

void ReadHex(const TiXmlElement *e, const char *name, uint32_t &field)
{
    const char *text = e->Attribute(name);
    if (!text)
        return;
    const size_t n = std::strlen(text);
    uint32_t value = 0;
    // Eight digits fill 32 bits exactly, so the shift below cannot lose a digit. An empty or
    // longer text, or one with a foreign character such as the "x" of "0x1F", ends as 0.
    bool ok = n > 0 && n <= 8;
    for (size_t i = 0; ok && i < n; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            ok = false, digit = 0;
        value = value << 4 | uint32_t(digit);
    }
    field = ok ? value : 0;
}

// Leaves the field alone when the attribute is missing, so whatever the caller put there first
// acts as the default.
void ReadText(const TiXmlElement *e, const char *name, QString &field)
{
    if (const char *text = e->Attribute(name))
        field = XmlDecodeUtf8(text);
}

// Attributes the element lacks keep the font the new profile already has, so a partial font
// element changes only what it names.
void ReadFontXml(const TiXmlElement *e, LogFont &font)
{
    ReadNumber(e, "height", font.height);
    ReadNumber(e, "width", font.width);
    ReadNumber(e, "escapement", font.escapement);
    ReadNumber(e, "orientation", font.orientation);
    ReadNumber(e, "weight", font.weight);
    ReadNumber(e, "italic", font.italic);
    ReadNumber(e, "underline", font.underline);
    ReadNumber(e, "strikeout", font.strikeOut);
    ReadNumber(e, "charset", font.charSet);
    ReadNumber(e, "outprecision", font.outPrecision);
    ReadNumber(e, "clipprecision", font.clipPrecision);
    ReadNumber(e, "quality", font.quality);
    ReadNumber(e, "pitch", font.pitchAndFamily);
    if (const char *face = e->Attribute("facename"))
        font.SetFace(XmlDecodeUtf8(face));
}

portforward ReadForwardXml(const TiXmlElement *e)
{
    portforward pf;
    ReadNumber(e, "local", pf.local);
    ReadNumber(e, "remote", pf.remote);
    // Set before the reads so that a forward without these attributes ends up with empty texts.
    pf.remotehost = QStringLiteral("");
    pf.comment = QStringLiteral("");
    ReadText(e, "remotehost", pf.remotehost);
    ReadText(e, "comment", pf.comment);
    ReadNumber(e, "protocol", pf.protocol);
    // The record knows plain and FTP forwards only; an FTP data forward is
    // made by the engine at run time.
    if (pf.protocol > 1)
        pf.protocol = 0;
    return pf;
}

// The boxes of one import: the first few problems are shown, the rest are
// counted and told in one box at the end, so a file with a million unknown
// elements does not open a million boxes.
class ImportBoxes {
public:
    explicit ImportBoxes(Interactor *interactor) : interactor(interactor) {}

    // The free function of the same name needs the "::" here, as this method hides it.
    void Warn(const QString &text, const QString &caption)
    {
        if (shown < MaxProfilesXmlBoxes) {
            ++shown;
            ::Warn(interactor, text, caption);
        } else {
            ++skipped;
        }
    }

    // Call it once the import is through, on the failing path too, or the skipped problems go
    // untold. The count is cleared, so a second call shows nothing.
    void Finish()
    {
        if (skipped)
            ::Warn(interactor,
                   QStringLiteral("%1 more problems were found in the XML file and not shown.").arg(skipped),
                   ImportError);
        skipped = 0;
    }

private:
    Interactor *interactor;
    int64_t shown = 0, skipped = 0;
};

// The first text of the profile that the profiles file could not hold, by the
// name it has in the XML file; null when every text fits.
const char *OverlongField(const _conprofile *p)
{
    // Room for the NUL is counted here, so with a limit of 4095 these texts may have 4094
    // characters. The texts of a forward, checked by the next lambda, may have the full 4095.
    auto tooLong = [](const QString &s) { return !s.isNull() && uint32_t(s.size()) + 1 > MaxProfileStringCount; };
    auto portTooLong = [](const QString &s) { return uint32_t(s.size()) > MaxProfileStringCount; };
    const std::pair<const QString *, const char *> fields[] = {
        {&p->name, "name"},
        {&p->host, "host"},
        {&p->username, "username"},
        {&p->windowtitle, "windowtitle"},
        {&p->statusbar, "statusbar"},
        {&p->answerback, "answerback"},
        {&p->termtypestring, "termtypestring"},
        {&p->serialport, "serialport"},
        {&p->beepsound, "beepsound"},
        {&p->scplocpath, "scplocpath"},
        {&p->scprempath, "scprempath"},
    };
    for (const auto &[field, label] : fields)
        if (tooLong(*field))
            return label;
    for (int i = 0; i < LoginScriptPairs; ++i) {
        if (tooLong(p->waitfor[size_t(i)]))
            return "waitfor";
        if (tooLong(p->thensend[size_t(i)]))
            return "thensend";
    }
    for (uint32_t i = 0; i < p->localforwardcount; ++i) {
        if (portTooLong(p->localforward[i].remotehost))
            return "localforward remotehost";
        if (portTooLong(p->localforward[i].comment))
            return "localforward comment";
    }
    for (uint32_t i = 0; i < p->remoteforwardcount; ++i) {
        if (portTooLong(p->remoteforward[i].remotehost))
            return "remoteforward remotehost";
        if (portTooLong(p->remoteforward[i].comment))
            return "remoteforward comment";
    }
    return nullptr;
}

// Reads one profile element, appends it below `parent`, then reads the profiles inside it. `count`
// grows by each profile taken at any depth, while `top` receives only those of the outermost call.
// The nesting limit checked before parsing also bounds this recursion.
void ReadProfileXml(const TiXmlElement *e, _conprofile *parent, int &count, std::vector<_conprofile *> *top,
                    ImportBoxes &boxes)
{
    _conprofile *p = NewProfile(false);
    p->name = QStringLiteral("");
    ReadText(e, "name", p->name);
    // "Default" is the name of the profile every tree starts with, so an imported one gets another
    // name, at any depth. The comparison is exact: "default" stays as it is.
    if (p->name == QLatin1String("Default"))
        p->name = QStringLiteral("ImportedDefault");
    ReadText(e, "host", p->host);
    ReadText(e, "username", p->username);
    ReadText(e, "windowtitle", p->windowtitle);
    ReadText(e, "statusbar", p->statusbar);
    ReadText(e, "answerback", p->answerback);
    ReadText(e, "termtypestring", p->termtypestring);
    ReadText(e, "serialport", p->serialport);
    ReadText(e, "beepsound", p->beepsound);
    ReadText(e, "scplocpath", p->scplocpath);
    ReadText(e, "scprempath", p->scprempath);
    ReadPort(e, "port", p->port);
    ReadHex(e, "flags", p->flags);
    ReadHex(e, "flags2", p->flags2);
    ReadNumber(e, "keepalives", p->keepalives);
    ReadNumber(e, "protocol", p->protocol);
    // A protocol no profile can hold is the default, as it is wherever a
    // stored profile is shown or connected.
    p->protocol = StoredProtocol(p->protocol);
    ReadNumber(e, "initx", p->initx);
    ReadNumber(e, "inity", p->inity);
    ReadNumber(e, "sshver", p->sshver);
    ReadNumber(e, "authtype", p->authtype);
    ReadNumber(e, "ssh1keyid", p->ssh1keyid);
    ReadNumber(e, "ssh2keyid", p->ssh2keyid);
    ReadNumber(e, "compresslevel", p->compresslevel);
    ReadNumber(e, "terminaltype", p->terminaltype);
    ReadNumber(e, "connectaction", p->connectaction);
    ReadNumber(e, "icon", p->icon);
    ReadNumber(e, "colourscheme", p->colourscheme);

    std::vector<portforward> local, remote;
    // First pass over the children: everything that belongs to this profile itself. Nested
    // profiles wait until this one is accepted and linked, and other unknown elements are passed
    // over without a box.
    for (const TiXmlElement *c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        const char *name = c->Value();
        if (!std::strcmp(name, "font")) {
            ReadFontXml(c, p->font);
        } else if (!std::strcmp(name, "waitsend")) {
            // A missing id, one that is no number or one outside 0 to LoginScriptPairs - 1 drops
            // the pair. This check is what keeps the index below within the arrays.
            const auto id = Decimal(c->Attribute("id"), 0, LoginScriptPairs - 1);
            if (!id)
                continue;
            const size_t i = size_t(*id);
            ReadText(c, "waitfor", p->waitfor[i]);
            ReadText(c, "thensend", p->thensend[i]);
            const char *hidden = c->Attribute("hiddenthensend");
            p->hiddenthensend[i] = hidden && !std::strcmp(hidden, "yes");
            // The marker wins over a thensend text in the same element.
            if (p->hiddenthensend[i])
                p->thensend[i] = QStringLiteral("");
        } else if (!std::strcmp(name, "localforward")) {
            // Forwards past the maximum are dropped without a box; the first ones in the document
            // are kept.
            if (local.size() < MaxLocalForwards)
                local.push_back(ReadForwardXml(c));
        } else if (!std::strcmp(name, "remoteforward")) {
            if (remote.size() < MaxRemoteForwards)
                remote.push_back(ReadForwardXml(c));
        }
    }
    // Must come before the length check below, which looks at the forwards through the profile.
    p->SetLocalForwards(local.data(), uint32_t(local.size()));
    p->SetRemoteForwards(remote.data(), uint32_t(remote.size()));

    // A text the profiles file cannot hold would make every later save of
    // the tree fail: such a profile is not taken, nor the profiles in it.
    if (const char *field = OverlongField(p)) {
        // The name may itself be the overlong text, so the box shows at most 64 characters of it.
        QString shownName = p->name.left(64);
        if (shownName.size() < p->name.size())
            shownName += QStringLiteral("...");
        boxes.Warn(QStringLiteral("The profile \"%1\" was not imported: its %2 is longer than a profile can hold.")
                       .arg(shownName, QLatin1String(field)),
                   ImportError);
        // The profile is not linked to the parent yet, so it can be freed on its own and the tree
        // stays as it was.
        FreeProfiles(p);
        return;
    }

    ++count;
    p->parent = parent;
    // Appended behind the last sibling, so profiles already in the tree come first and the
    // imported ones keep the order of the document.
    if (!parent->firstchild) {
        parent->firstchild = p;
    } else {
        _conprofile *last = parent->firstchild;
        while (last->nextsibling)
            last = last->nextsibling;
        last->nextsibling = p;
    }
    if (top)
        top->push_back(p);
    // Second pass: the profile is linked now and can serve as parent. Null for the list keeps
    // nested profiles out of it; they are reached through their top profile.
    for (const TiXmlElement *c = e->FirstChildElement(); c; c = c->NextSiblingElement())
        if (!std::strcmp(c->Value(), "profile"))
            ReadProfileXml(c, p, count, nullptr, boxes);
}

// `end` points one past the last byte. The length is compared first, so memcmp never reads beyond
// it.
bool StartsWith(const char *p, const char *end, const char *what)
{
    const size_t n = std::strlen(what);
    return size_t(end - p) >= n && !std::memcmp(p, what, n);
}

// Returns the place behind the next `what`, or `end` when there is none, so an unclosed comment
// swallows the rest of the content.
const char *SkipPast(const char *p, const char *end, const char *what)
{
    const size_t n = std::strlen(what);
    for (; p < end; ++p)
        if (size_t(end - p) >= n && !std::memcmp(p, what, n))
            return p + n;
    return end;
}

} // namespace

// Gives text fit for an attribute value in either kind of quotes. A tab, for example, comes out as
// "&#x9;".
QByteArray XmlEscapeUtf8(const QString &text)
{
    QByteArray out;
    out.reserve(text.size() + 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        uint32_t c = text.at(i).unicode();
        // Characters past U+FFFF take two units in a QString; they are joined here and the second
        // unit skipped, so that they become one four-byte sequence and not two broken ones.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(char16_t(c), text.at(i + 1).unicode());
            ++i;
        } else if (QChar::isSurrogate(c)) {
            c = 0xFFFD; // half a pair is no character
        }
        switch (c) {
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            // A parser folds line breaks and tabs in an attribute into
            // blanks; as references they come back as they were.
            if (c < 0x20)
                out += "&#x" + QByteArray::number(c, 16).toUpper() + ';';
            else
                PutUtf8(out, c);
        }
    }
    return out;
}

// Decodes a NUL-terminated text and puts U+FFFD in place of whatever is not valid. C3 A9 gives 3
// << 6 | 0x29, which is U+00E9. It returns a string of its own, so nothing in a profile points
// into the parsed document.
QString XmlDecodeUtf8(const char *text)
{
    QString out;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    while (*s) {
        const unsigned char b = *s;
        int extra;
        uint32_t c;
        if (b < 0x80) {
            out += QChar(b);
            ++s;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1, c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, c = b & 0x07;
        } else {
            out += QChar(0xFFFD);
            ++s;
            continue;
        }
        int i = 1;
        // Stops at the first byte that does not continue the sequence. The terminating NUL is such
        // a byte, so a sequence cut off at the end never leads past it.
        for (; i <= extra && (s[i] & 0xC0) == 0x80; ++i)
            c = c << 6 | (s[i] & 0x3F);
        // The smallest code point that needs one, two or three extra bytes. Anything lower is an
        // overlong form: C0 80 would give 0 and is replaced.
        static constexpr uint32_t lowest[] = {0, 0x80, 0x800, 0x10000};
        if (i <= extra || c < lowest[extra] || c > 0x10FFFF || (extra == 3 && c < 0x10000)) {
            out += QChar(0xFFFD);
            // Steps over only the bytes that belonged to the sequence; the byte that broke it is
            // looked at afresh in the next round.
            s += i;
            continue;
        }
        s += i;
        if (c >= 0x10000) {
            out += QChar(QChar::highSurrogate(c));
            out += QChar(QChar::lowSurrogate(c));
        } else {
            out += QChar(char16_t(c)); // a surrogate of the three-byte form too
        }
    }
    // Halves of a pair that found no partner are no text.
    for (qsizetype i = 0; i < out.size(); ++i) {
        // Two three-byte forms may have put a high and a low half next to each other, as ED A0 BD
        // ED B8 80 does with D83D DE00. Those count as a pair and stay.
        const QChar c = out.at(i);
        if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            out[i] = QChar(0xFFFD);
    }
    return out;
}

// Measures without building anything. For <a><b c="1>2"/></a> it finds three nodes (a, b and c)
// and a depth of 1, since b closes itself. Once the depth passes `limit` it returns at once, and
// the two counts then cover only the part read so far.
ProfilesXmlShape MeasureProfilesXml(const QByteArray &content, int limit)
{
    // Follows how the parser tells nodes apart: comments, CDATA, the
    // declaration and other "<!" or "<?" nodes nest nothing; "<" before a
    // letter, "_" or any byte past ASCII opens an element, whose quoted
    // attribute values may hold ">". Every element, attribute, text run and
    // other node is one node the parser keeps in memory.
    ProfilesXmlShape shape;
    const char *p = content.constData();
    const char *end = p + content.size();
    int depth = 0;
    // Counts a run of text as one node if it holds anything but white space. The cast matters:
    // isspace is undefined for negative values, which bytes past ASCII can be where char is
    // signed.
    auto text = [&shape](const char *from, const char *to) {
        for (; from < to; ++from)
            if (!std::isspace(static_cast<unsigned char>(*from))) {
                ++shape.nodes;
                return;
            }
    };
    while (p < end) {
        const char *open = static_cast<const char *>(std::memchr(p, '<', size_t(end - p)));
        text(p, open ? open : end);
        if (!open)
            break;
        p = open;
        if (StartsWith(p, end, "<!--")) {
            ++shape.nodes;
            p = SkipPast(p + 4, end, "-->");
        } else if (StartsWith(p, end, "<![CDATA[")) {
            ++shape.nodes;
            p = SkipPast(p + 9, end, "]]>");
        } else if (StartsWith(p, end, "</")) {
            // A closing tag with nothing open must not take the depth below zero, or later
            // elements would seem shallower than they are.
            if (depth > 0)
                --depth;
            p = SkipPast(p + 2, end, ">");
        } else if (p + 1 < end && (std::isalpha(static_cast<unsigned char>(p[1])) || p[1] == '_'
                                   || static_cast<unsigned char>(p[1]) >= 0x7F)) {
            ++shape.nodes;
            // The byte behind the name is checked too, so an element such as <profiles> is not
            // counted.
            if (StartsWith(p, end, "<profile") && (p + 8 == end || std::isspace(static_cast<unsigned char>(p[8]))
                                                   || p[8] == '/' || p[8] == '>'))
                ++shape.profiles;
            ++p;
            bool empty = false;
            while (p < end && *p != '>') {
                // A quoted value is jumped over whole, so a ">" or "/" in it neither ends the tag
                // nor marks it as empty. An unclosed quote runs to the end of the content.
                if (*p == '"' || *p == '\'') {
                    ++shape.nodes;
                    const char quote = *p;
                    const char *close = static_cast<const char *>(std::memchr(p + 1, quote, size_t(end - p - 1)));
                    p = close ? close + 1 : end;
                    continue;
                }
                // Holds the answer for the last character seen outside quotes, so at the ">" it
                // tells whether a "/" came right before.
                empty = *p == '/';
                ++p;
            }
            if (p < end)
                ++p;
            // The depth goes up only for an element that stays open, as only such a one has a
            // closing tag to bring it down again.
            if (!empty && ++depth > shape.deepest) {
                shape.deepest = depth;
                if (shape.deepest > limit)
                    return shape;
            }
        } else {
            ++shape.nodes;
            p = SkipPast(p + 1, end, ">");
        }
    }
    return shape;
}

// The result is at most one past the limit: with a limit of 10, a document nested 500 deep gives
// 11.
int ProfilesXmlNesting(const QByteArray &content, int limit)
{
    return MeasureProfilesXml(content, limit).deepest;
}

// Writes `list` and every sibling after it, each with its children; a null list gives a document
// without profiles. The version attribute is not looked at by ReadProfilesXml.
QByteArray ProfilesXmlDocument(const _conprofile *list)
{
    Writer w;
    w.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<corvantel_profiles version=\""
            + QByteArray::number(ProfilesFileVersion) + "\">\n";
    for (const _conprofile *p = list; p; p = p->nextsibling)
        w.Profile(p, 0);
    w.out += "</corvantel_profiles>\n";
    return w.out;
}

// The document is complete in memory before the file is touched. True when it was written; without
// an interactor a failure shows only in the result.
bool ExportProfilesXml(const QString &path, const _conprofile *list, Interactor *interactor)
{
    if (platform::WriteFileAtomically(path, ProfilesXmlDocument(list)))
        return true;
    if (interactor)
        interactor->MessageBox(QStringLiteral("The XML file \"%1\" could not be written.  Nothing was exported.")
                                   .arg(path),
                               QStringLiteral("Export error"), MB::OK | MB::IconWarning);
    return false;
}

// Returns the number of profiles added below `root`, or -1 when the document was refused, in which
// case the tree is unchanged. Zero is a valid document from which no profile was taken. `root`
// must not be null; `imported` may be.
int ReadProfilesXml(Interactor *interactor, _conprofile *root, const QByteArray &content,
                    std::vector<_conprofile *> *imported)
{
    if (content.size() > MaxProfilesXmlSize) {
        Warn(interactor, TooLarge(), LoadError);
        return -1;
    }
    const ProfilesXmlShape shape = MeasureProfilesXml(content, MaxProfilesXmlNesting);
    // Has to be tested before the counts, which are incomplete when the measuring stopped at the
    // nesting limit.
    if (shape.deepest > MaxProfilesXmlNesting) {
        Warn(interactor, TooDeep(), LoadError);
        return -1;
    }
    // The parser keeps the whole document in memory, many times the size of
    // its text for small nodes: a document past these counts is refused
    // before it is parsed.
    if (shape.nodes > MaxProfilesXmlNodes || shape.profiles > MaxProfilesXmlProfiles) {
        Warn(interactor,
             QStringLiteral("The XML file is too large to import: it holds more than %1 elements, attributes and "
                            "texts, or more than %2 profiles.")
                 .arg(MaxProfilesXmlNodes)
                 .arg(MaxProfilesXmlProfiles),
             LoadError);
        return -1;
    }
    // The parser steps over a UTF-8 sequence by the length its first byte
    // claims, even across the terminating NUL, and reads on behind it. So it
    // gets the text up to its first NUL (where it would stop anyway) with
    // more NULs behind, on which every such step lands and ends.
    QByteArray text = content.left(content.indexOf('\0') < 0 ? content.size() : content.indexOf('\0'));
    text.append(QByteArray(8, '\0'));
    TiXmlDocument doc;
    doc.Parse(text.constData(), nullptr, TIXML_DEFAULT_ENCODING);
    // The parsed document no longer needs the text, so its memory is given back before the
    // profiles are built.
    text.clear();
    text.squeeze();
    if (doc.Error()) {
        Warn(interactor, NoDocument, LoadError);
        return -1;
    }
    ImportBoxes boxes(interactor);
    const TiXmlElement *top = nullptr;
    // Takes the first matching element and looks no further, so whatever follows it at the top
    // level is neither read nor reported.
    for (const TiXmlNode *n = doc.FirstChild(); n; n = n->NextSibling()) {
        if (n->Type() == TiXmlNode::TINYXML_ELEMENT && !std::strcmp(n->Value(), "corvantel_profiles")) {
            top = n->ToElement();
            break;
        }
        if (n->Type() != TiXmlNode::TINYXML_COMMENT && n->Type() != TiXmlNode::TINYXML_DECLARATION)
            boxes.Warn(QStringLiteral("Unknown top-level element"), ImportError);
    }
    if (!top) {
        // The held-back problems are told first, so the reason for giving up is the last box the
        // user sees.
        boxes.Finish();
        Warn(interactor, QStringLiteral("The XML file does not contain a corvantel_profiles element"), ImportError);
        return -1;
    }
    int count = 0;
    // The same boxes serve here, so problems found outside the element have already used up part
    // of the number shown.
    for (const TiXmlNode *n = top->FirstChild(); n; n = n->NextSibling()) {
        if (n->Type() == TiXmlNode::TINYXML_ELEMENT && !std::strcmp(n->Value(), "profile"))
            ReadProfileXml(n->ToElement(), root, count, imported, boxes);
        else if (n->Type() != TiXmlNode::TINYXML_COMMENT)
            boxes.Warn(QStringLiteral("Unknown inner element"), ImportError);
    }
    boxes.Finish();
    return count;
}

// Reads the file, imports it into the tree and offers to save. Returns the number of profiles
// added, 0 on any failure. The profiles stay in the tree whether or not the user saves them, and
// the result does not tell if a save was made or succeeded.
int ImportProfilesXml(Interactor *interactor, _conprofile *root, const QString &path, const ProfilesSaver &save,
                      std::vector<_conprofile *> *imported)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Warn(interactor, QStringLiteral("The XML file could not be loaded"), LoadError);
        return 0;
    }
    // A file over the limit is refused unread; one that grows while it is
    // read (or a device that never ends) stops one byte past the limit.
    QByteArray content;
    bool tooBig = file.size() > MaxProfilesXmlSize;
    while (!tooBig) {
        // Asks for 1 MiB at most, and near the limit only for what is left plus one byte. The loop
        // ends once the content passes the limit, so the amount asked for is never zero.
        const QByteArray piece = file.read(std::min<qint64>(1 << 20, MaxProfilesXmlSize + 1 - content.size()));
        if (piece.isEmpty())
            break;
        content += piece;
        tooBig = content.size() > MaxProfilesXmlSize;
    }
    // A failed read yields an empty piece just like the end of the file, so only the error state
    // shows that the content is cut short.
    if (file.error() != QFileDevice::NoError) {
        Warn(interactor, QStringLiteral("The XML file could not be loaded"), LoadError);
        return 0;
    }
    if (tooBig) {
        Warn(interactor, TooLarge(), LoadError);
        return 0;
    }
    const int count = ReadProfilesXml(interactor, root, content, imported);
    // ReadProfilesXml has told the user the reason already, so no second box follows.
    if (count < 0)
        return 0;
    if (count == 0) {
        Warn(interactor, QStringLiteral("No profiles were found to import"), ImportError);
        return 0;
    }
    // Without an interactor there is no one to ask and nothing is saved here; the caller then has
    // to save the tree.
    if (interactor
        && interactor->MessageBox(
               QStringLiteral("%1 profiles were imported.  Would you like to save them?").arg(count),
               QStringLiteral("Imported Profiles"), MB::YesNo | MB::IconQuestion)
               == ID::Yes) {
        // A caller with its own way of saving takes over here; otherwise the whole tree is
        // written, with the root passed as both root and list as the top call requires.
        if (save)
            save(root);
        else
            SaveProfiles(interactor, root, root);
    }
    return count;
}
