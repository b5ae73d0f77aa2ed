// Profiles as an XML file, to move them between computers or share them.
// Passwords and hidden log-in texts never go into the file.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

struct _conprofile;
class Interactor;

// What the importer refuses before the XML parser sees the file: the parser
// recurses once per nested element, so a deep file would crash every load.
inline constexpr int64_t MaxProfilesXmlSize = 64 * 1024 * 1024;
inline constexpr int MaxProfilesXmlNesting = 256;
// The parser holds the whole document in memory, some 200 bytes a node
// (an element, attribute or text), and every profile read takes a few
// kilobytes more: past these counts a document is refused unparsed, which
// keeps an import within a few hundred MB (a 60 MB file of empty elements
// would take over 3 GB).
inline constexpr int64_t MaxProfilesXmlNodes = 1000000;
inline constexpr int64_t MaxProfilesXmlProfiles = 20000;
// The problems of one import shown one box each; the rest are counted in one
// box at the end.
inline constexpr int MaxProfilesXmlBoxes = 3;

// The text as UTF-8 with the five XML entities (and character references
// for the control characters an attribute value cannot hold as they are).
QByteArray XmlEscapeUtf8(const QString &text);

// The document for the list (a profile and its following siblings, each with
// its subtree).
QByteArray ProfilesXmlDocument(const _conprofile *list);

// Writes the document as a new file renamed over the old one. False when it
// could not be written (the user has then been told through the interactor,
// when one is given); an existing file is then left as it was.
bool ExportProfilesXml(const QString &path, const _conprofile *list, Interactor *interactor = nullptr);

// Reads the file and appends its profiles as children of `root`, then asks
// whether to save; Yes runs `save` (SaveProfiles of the root by default).
// Returns the number of profiles read (nested ones counted); `imported`
// receives the new top-level profiles.
using ProfilesSaver = std::function<bool(_conprofile *root)>;
int ImportProfilesXml(Interactor *interactor, _conprofile *root, const QString &path,
                      const ProfilesSaver &save = ProfilesSaver(), std::vector<_conprofile *> *imported = nullptr);

// The import of a document already in memory, without the save question:
// the number of profiles read, or -1 when the document was refused (the user
// has then been told).
int ReadProfilesXml(Interactor *interactor, _conprofile *root, const QByteArray &content,
                    std::vector<_conprofile *> *imported = nullptr);

// The deepest element nesting of the document as the XML parser would see
// it, with the nodes it would keep in memory and the profile elements among
// them; stops counting once the nesting is past `limit`.
struct ProfilesXmlShape {
    int deepest = 0;
    int64_t nodes = 0;
    int64_t profiles = 0;
};
ProfilesXmlShape MeasureProfilesXml(const QByteArray &content, int limit);
int ProfilesXmlNesting(const QByteArray &content, int limit);

// The UTF-8 of an attribute as profile text: a surrogate written as a
// three-byte sequence of its own is read as that code unit, so files that
// wrote a pair as two such sequences read back unchanged.
QString XmlDecodeUtf8(const char *text);
