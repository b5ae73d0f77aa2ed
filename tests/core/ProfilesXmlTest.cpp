/*
 * Drives the XML export and import of profile trees and checks both the resulting bytes or tree
 * and the message boxes shown on the way. A test builds a tree, or writes XML by hand, and passes
 * it through the file functions or straight through the in-memory reader. A recording interactor
 * supplies the box answers and keeps the texts and captions for comparison. Trees are held by a
 * smart pointer to their root, while the helpers hand out plain pointers into them. The later
 * tests probe the limits: nesting, size, node and profile counts, number ranges, forward counts
 * and text lengths.
 */
#include "core/Profile.h"
#include "core/Profiles.h"
#include "core/ProfilesXml.h"
#include "support/Peer.h"
#include "support/RecordingInteractor.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

using cvtest::RecordingInteractor;

// Lets a unique_ptr to the root release a tree through FreeProfiles. Profiles linked below the
// root are never released on their own in these tests, so a pointer to one must not be used after
// its Tree is gone.
struct TreeDeleter {
    void operator()(_conprofile *p) const { FreeProfiles(p); }
};
using Tree = std::unique_ptr<_conprofile, TreeDeleter>;

// Puts the new profile at the end of the parent's child list, so children stay in the order they
// were added. The returned pointer does not own the profile; it belongs to the tree from then on.
_conprofile *AppendChild(_conprofile *parent, const QString &name)
{
    _conprofile *p = NewProfile(false);
    p->name = name;
    p->parent = parent;
    // Walking the address of the link rather than the node makes an empty list no special case:
    // with no children, link still points at firstchild and the final assignment fills it.
    _conprofile **link = &parent->firstchild;
    while (*link)
        link = &(*link)->nextsibling;
    *link = p;
    return p;
}

// Runs a program to its end, for at most 20 seconds, and returns what it wrote. Standard error is
// merged into the output so that a failing test can print the tool's complaints.
QString RunTool(const QString &program, const QStringList &args, int *code = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    p.waitForFinished(20000);
    if (code)
        *code = p.exitCode();
    return QString::fromUtf8(p.readAll());
}

// A profile with a value of its own in every exported field.
_conprofile *FullProfile(_conprofile *parent)
{
    // Quotes, an ampersand and angle brackets all need escaping inside an attribute, so this name
    // fails the round trip if the writer misses one of them.
    _conprofile *p = AppendChild(parent, QStringLiteral("web \"prod\" & <co>"));
    p->host = QStringLiteral("h\u00e9st.example");
    p->username = QStringLiteral("joe");
    // A distinctive text that the round trip test searches for in the exported bytes; keep it
    // unlike any other value here.
    p->password = QStringLiteral("Secr3t-never-exported");
    p->windowtitle = QStringLiteral("%h title");
    p->statusbar = QStringLiteral("%v|%c");
    p->answerback = QStringLiteral("ans\u00e4'back");
    p->termtypestring = QStringLiteral("xterm-256color");
    p->serialport = QStringLiteral("/dev/ttyS0");
    p->beepsound = QStringLiteral("/tmp/bell.wav");
    p->port = 2222;
    p->flags = 0x480000 | ProfileFlag::NoSocks;
    p->flags2 = 0x5;
    p->keepalives = 30;
    p->protocol = Protocols::Telnet;
    p->initx = 132;
    p->inity = 43;
    p->sshver = 2;
    p->authtype = 1;
    p->ssh1keyid = 7;
    // Above 2147483647, so reading the key id as a signed 32-bit number would lose it.
    p->ssh2keyid = 4000000000u;
    p->compresslevel = 9;
    p->terminaltype = 1;
    p->connectaction = 2;
    p->icon = 5;
    p->scplocpath = QStringLiteral("/home/joe");
    p->scprempath = QStringLiteral("/srv/www");
    // Negative on purpose, as the sign has to survive being written and read back.
    p->colourscheme = -3;
    p->font.height = -13;
    p->font.width = 7;
    p->font.escapement = 1;
    p->font.orientation = 2;
    p->font.weight = 700;
    p->font.italic = 1;
    p->font.underline = 1;
    p->font.strikeOut = 1;
    p->font.charSet = 255;
    p->font.outPrecision = 3;
    p->font.clipPrecision = 2;
    p->font.quality = 4;
    p->font.pitchAndFamily = 49;
    p->font.SetFace(QStringLiteral("DejaVu Sans Mono"));
    p->waitfor[0] = QStringLiteral("login:");
    // The carriage return makes the writer encode a control character. The xmllint test replaces
    // this entry for a plainer file.
    p->thensend[0] = QStringLiteral("joe\r");
    p->waitfor[1] = QStringLiteral("assword:");
    p->thensend[1] = QStringLiteral("hidden-secret");
    // Pair 1 is hidden and pair 0 is not, so one profile covers both treatments of the then-send
    // text: pair 0 comes back whole, pair 1 comes back empty.
    p->hiddenthensend[1] = 1;
    portforward pf[2];
    pf[0].local = 8080;
    pf[0].remote = 80;
    pf[0].remotehost = QStringLiteral("intranet");
    pf[0].comment = QStringLiteral("web\tproxy");
    pf[0].protocol = 0;
    pf[1].local = 2121;
    pf[1].remote = 21;
    pf[1].remotehost = QStringLiteral("ftp");
    pf[1].comment = QStringLiteral("");
    pf[1].protocol = 1;
    p->SetLocalForwards(pf, 2);
    // Passing pf + 1 with a count of 1 makes the second entry, the ftp one, the sole remote
    // forward, while the local list holds both.
    p->SetRemoteForwards(pf + 1, 1);
    return p;
}

// Compares what an export is meant to carry. The password is left out, and so are the id, which
// differs after an import, and the text of hidden pairs. The first profile needs at least one
// remote forward, because entry 0 is read without a loop.
void ExpectSameExported(const _conprofile *a, const _conprofile *b)
{
    EXPECT_EQ(a->name, b->name);
    // Member pointers let one loop cover many fields, but a braced list needs a single type. Hence
    // one loop each for texts, unsigned numbers and signed numbers; a new field belongs in the
    // list of its own type.
    for (auto field : {&_conprofile::host, &_conprofile::username, &_conprofile::windowtitle, &_conprofile::statusbar,
                       &_conprofile::answerback, &_conprofile::termtypestring, &_conprofile::serialport,
                       &_conprofile::beepsound, &_conprofile::scplocpath, &_conprofile::scprempath})
        EXPECT_EQ(a->*field, b->*field);
    for (auto field : {&_conprofile::port, &_conprofile::flags, &_conprofile::flags2, &_conprofile::keepalives,
                       &_conprofile::initx, &_conprofile::inity, &_conprofile::ssh1keyid, &_conprofile::ssh2keyid})
        EXPECT_EQ(a->*field, b->*field);
    for (auto field : {&_conprofile::protocol, &_conprofile::sshver, &_conprofile::authtype,
                       &_conprofile::compresslevel, &_conprofile::terminaltype, &_conprofile::connectaction,
                       &_conprofile::icon, &_conprofile::colourscheme})
        EXPECT_EQ(a->*field, b->*field);
    EXPECT_EQ(a->font, b->font);
    for (int i = 0; i < LoginScriptPairs; ++i) {
        EXPECT_EQ(a->waitfor[size_t(i)], b->waitfor[size_t(i)]) << i;
        EXPECT_EQ(a->hiddenthensend[size_t(i)], b->hiddenthensend[size_t(i)]) << i;
        // The text of a hidden pair is not exported, so the two sides differ there by design; the
        // flag itself is still compared above.
        if (!a->hiddenthensend[size_t(i)]) {
            EXPECT_EQ(a->thensend[size_t(i)], b->thensend[size_t(i)]) << i;
        }
    }
    // These must be fatal: the loop below indexes both arrays by the first profile's count. An
    // ASSERT leaves just this helper, and the calling test carries on.
    ASSERT_EQ(a->localforwardcount, b->localforwardcount);
    ASSERT_EQ(a->remoteforwardcount, b->remoteforwardcount);
    for (uint32_t i = 0; i < a->localforwardcount; ++i) {
        EXPECT_EQ(a->localforward[i].local, b->localforward[i].local);
        EXPECT_EQ(a->localforward[i].remote, b->localforward[i].remote);
        EXPECT_EQ(a->localforward[i].remotehost, b->localforward[i].remotehost);
        EXPECT_EQ(a->localforward[i].comment, b->localforward[i].comment);
        EXPECT_EQ(a->localforward[i].protocol, b->localforward[i].protocol);
    }
    EXPECT_EQ(a->remoteforward[0].remotehost, b->remoteforward[0].remotehost);
}

// Feeds bytes to the reader without a file and without the closing save question, so a document
// without problems shows no box at all. A refused document gives -1 here, where ImportProfilesXml
// returns 0.
int Import(RecordingInteractor &ui, _conprofile *root, const QByteArray &xml, std::vector<_conprofile *> *top = nullptr)
{
    return ReadProfilesXml(&ui, root, xml, top);
}

// Wraps profile markup in the declaration and root element. The closing line is 22 bytes long with
// its line feed, which the size test relies on when it cuts that line off.
QByteArray Document(const QByteArray &profiles)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<corvantel_profiles version=\"39\">\n" + profiles
           + "</corvantel_profiles>\n";
}

} // namespace

// Pins the export byte for byte, for a root and one child. Host, username and beepsound are
// written even when empty, whereas answerback, serialport and the scp paths do not appear here,
// though the round trip shows they are carried once set.
TEST(ProfilesXml, ExportOfANewTreeIsTheDocumentedLayout)
{
    Tree root(NewProfile(true));
    _conprofile *child = AppendChild(root.get(), QStringLiteral("a&b"));
    child->host = QStringLiteral("x<y");
    child->waitfor[0] = QStringLiteral("login:");
    child->thensend[0] = QStringLiteral("pw");
    // With the pair hidden, the expected waitsend element has hiddenthensend="yes" in place of the
    // then-send text.
    child->hiddenthensend[0] = 1;
    portforward pf;
    pf.local = 5900;
    pf.remote = 5901;
    pf.remotehost = QStringLiteral("vnc");
    pf.comment = QStringLiteral("c");
    pf.protocol = 1;
    child->SetLocalForwards(&pf, 1);
    // The raw string is compared exactly, including its tabs and the blank that ends the "<profile
    // " and "<font " lines. An editor that strips trailing blanks or turns tabs into spaces breaks
    // the test.
    const QByteArray expected = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<corvantel_profiles version="39">
	<profile 
	 name="Default"
	 host=""
	 username=""
	 windowtitle="%h:%p(%t)"
	 statusbar="%v|%c|%d|%n|%m"
	 beepsound=""
	 port="22"
	 flags="00480000"
	 flags2="00000000"
	 keepalives="60"
	 protocol="1"
	 initx="80"
	 inity="25"
	 sshver="0"
	 authtype="2"
	 ssh1keyid="0"
	 ssh2keyid="0"
	 compresslevel="6"
	 terminaltype="2"
	 connectaction="0"
	 icon="0"
	 colourscheme="0">
		<font 
		 height="12"
		 width="0"
		 escapement="0"
		 orientation="0"
		 weight="0"
		 italic="0"
		 underline="0"
		 strikeout="0"
		 charset="1"
		 outprecision="0"
		 clipprecision="0"
		 quality="0"
		 pitch="0"
		 facename="Hack" />
		<profile 
		 name="a&amp;b"
		 host="x&lt;y"
		 username=""
		 windowtitle="%h:%p(%t)"
		 statusbar="%v|%c|%d|%n|%m"
		 beepsound=""
		 port="22"
		 flags="00480000"
		 flags2="00000000"
		 keepalives="60"
		 protocol="1"
		 initx="80"
		 inity="25"
		 sshver="0"
		 authtype="2"
		 ssh1keyid="0"
		 ssh2keyid="0"
		 compresslevel="6"
		 terminaltype="2"
		 connectaction="0"
		 icon="0"
		 colourscheme="0">
			<font 
			 height="12"
			 width="0"
			 escapement="0"
			 orientation="0"
			 weight="0"
			 italic="0"
			 underline="0"
			 strikeout="0"
			 charset="1"
			 outprecision="0"
			 clipprecision="0"
			 quality="0"
			 pitch="0"
			 facename="Hack" />
			<waitsend id="0" waitfor="login:" hiddenthensend="yes" />
			<localforward 
			 local="5900"
			 remote="5901"
			 remotehost="vnc"
			 comment="c"
			 protocol="1" />
		</profile>
	</profile>
</corvantel_profiles>
)xml";
    const QByteArray doc = ProfilesXmlDocument(root.get());
    EXPECT_EQ(doc.toStdString(), expected.toStdString());
    EXPECT_FALSE(doc.contains("pw"));
}

// Exports a root, the full profile and a child of it to a file, then imports that file into a
// second tree. Secrets are looked for in the raw bytes as well as in the imported profile, since a
// reader that ignores them would hide a writer that leaks them.
TEST(ProfilesXml, RoundTripKeepsEveryExportedFieldButNoSecret)
{
    Tree source(NewProfile(true));
    _conprofile *full = FullProfile(source.get());
    AppendChild(full, QStringLiteral("child \U0001F600"));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.xml"));
    ASSERT_TRUE(ExportProfilesXml(path, source.get()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_FALSE(bytes.contains("Secr3t")) << "password exported";
    EXPECT_FALSE(bytes.contains("hidden-secret")) << "hidden then-send text exported";
    // U+1F600 takes two UTF-16 units in a QString. The writer has to join them into F0 9F 98 80
    // instead of encoding each unit by itself.
    EXPECT_TRUE(bytes.contains("child \xF0\x9F\x98\x80")) << "a pair is one four-byte sequence";

    Tree target(NewProfile(true));
    RecordingInteractor ui;
    // Declining the save question is enough here, as no save function is passed.
    ui.boxAnswers = {ID::No};
    std::vector<_conprofile *> top;
    // The count takes in the exported root too: root, full profile and child make 3. The list of
    // top-level profiles holds one entry, because the other two hang below that root.
    EXPECT_EQ(ImportProfilesXml(&ui, target.get(), path, {}, &top), 3);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, QStringLiteral("3 profiles were imported.  Would you like to save them?"));
    EXPECT_EQ(ui.boxes[0].caption, QStringLiteral("Imported Profiles"));
    ASSERT_EQ(top.size(), 1u);
    _conprofile *folder = target->firstchild;
    ASSERT_EQ(folder, top[0]);
    // The exported root arrives as an ordinary child of the target's root, and its name "Default"
    // gains the prefix "Imported".
    EXPECT_EQ(folder->name, QStringLiteral("ImportedDefault"));
    _conprofile *back = folder->firstchild;
    ASSERT_TRUE(back);
    ExpectSameExported(full, back);
    EXPECT_TRUE(back->password.isEmpty());
    EXPECT_TRUE(back->thensend[1].isEmpty());
    // An import hands out new ids instead of reusing those of the source tree.
    EXPECT_NE(back->id, full->id);
    ASSERT_TRUE(back->firstchild);
    EXPECT_EQ(back->firstchild->name, QStringLiteral("child \U0001F600"));

    // Every profile of the target tree has an id of its own.
    std::set<uint32_t> ids;
    int count = 0;
    // A std::function is used because the lambda has to call itself by name. Siblings are walked
    // by the loop and children by recursion; as a set drops duplicates, its size equals the count
    // just when no id occurs twice.
    std::function<void(_conprofile *)> walk = [&](_conprofile *p) {
        for (; p; p = p->nextsibling, ++count) {
            ids.insert(p->id);
            walk(p->firstchild);
        }
    };
    walk(target.get());
    EXPECT_EQ(int(ids.size()), count);
}

TEST(ProfilesXml, DocumentedEdgeCases)
{
    // One document with its expected result. The count is -1 for a document that is refused, texts
    // lists the boxes in the order they appear, and a null check means that the tree is not looked
    // at.
    struct Case {
        const char *what;
        QByteArray xml;
        int count;
        QStringList texts;
        std::function<void(_conprofile *root)> check;
    };
    const std::vector<Case> cases = {
        {"pair 30 dropped, pair 5 stored at 5",
         Document("<profile name=\"p\"><waitsend id=\"30\" waitfor=\"a\"/><waitsend id=\"5\" waitfor=\"w\" "
                  "thensend=\"t\"/><waitsend waitfor=\"no id\"/></profile>"),
         1,
         {QStringLiteral("1 profiles were imported.  Would you like to save them?")},
         [](_conprofile *root) {
             // The id picks the slot, so pair 5 lands at index 5 although it is the second
             // element. Slots 0 to 4 staying null also shows that the waitsend without an id was
             // not taken for pair 0.
             _conprofile *p = root->firstchild;
             EXPECT_EQ(p->waitfor[5], QStringLiteral("w"));
             EXPECT_EQ(p->thensend[5], QStringLiteral("t"));
             for (int i = 0; i < 5; ++i)
                 EXPECT_TRUE(p->waitfor[size_t(i)].isNull());
         }},
        {"other root element", "<?xml version=\"1.0\"?><profiles><profile name=\"p\"/></profiles>", -1,
         {QStringLiteral("Unknown top-level element"),
          QStringLiteral("The XML file does not contain a corvantel_profiles element")},
         nullptr},
        {"nested pair counts two",
         Document("<profile name=\"outer\"><profile name=\"inner\"/></profile><!-- c --><junk/>"), 2,
         {QStringLiteral("Unknown inner element"),
          QStringLiteral("2 profiles were imported.  Would you like to save them?")},
         [](_conprofile *root) {
             // Both profiles are counted, but the inner one hangs below the outer one and not
             // beside it. The comment passes silently, while the junk element brings up a box.
             EXPECT_EQ(root->firstchild->firstchild->name, QStringLiteral("inner"));
             EXPECT_EQ(root->firstchild->nextsibling, nullptr);
         }},
        {"no profiles", Document(""), 0, {QStringLiteral("No profiles were found to import")}, nullptr},
        {"not XML", "this is not xml <", -1, {QStringLiteral("The XML file does not appear to contain a document")},
         nullptr},
        {"missing name and password attribute",
         Document("<profile password=\"pw\" host=\"h\" flags=\"00480000\"/>"), 1,
         {QStringLiteral("1 profiles were imported.  Would you like to save them?")},
         [](_conprofile *root) {
             // A null QString compares equal to an empty one, so the isNull check is needed to
             // show that a missing name is stored as an empty text.
             EXPECT_EQ(root->firstchild->name, QStringLiteral(""));
             EXPECT_FALSE(root->firstchild->name.isNull());
             // The file does carry a password attribute with the text "pw"; the reader does not
             // take it over.
             EXPECT_EQ(root->firstchild->password, QStringLiteral(""));
             EXPECT_EQ(root->firstchild->flags, 0x480000u);
         }},
    };
    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case reuses this path, so the file is truncated on opening, and closed before the
        // import so that buffered bytes are on disk.
        const QString path = dir.filePath(QStringLiteral("case.xml"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.xml);
        f.close();
        Tree root(NewProfile(true));
        RecordingInteractor ui;
        // The longest cases show two boxes, a complaint and then the save question, hence two
        // answers. Neither is Yes.
        ui.boxAnswers = {ID::OK, ID::No};
        const int count = ImportProfilesXml(&ui, root.get(), path);
        // The table notes -1 for refused documents, but the file import reports 0 for them, so the
        // expected value is raised to 0.
        EXPECT_EQ(count, std::max(c.count, 0));
        EXPECT_EQ(ui.Texts(), c.texts);
        if (c.check)
            c.check(root.get());
    }
}

// Answering Yes calls the save function once, with the root of the whole target tree and not the
// imported folder. The failure paths that follow each use a fresh interactor, so their boxes are
// not mixed with earlier ones.
TEST(ProfilesXml, SaveQuestionYesRunsTheSaveAndMissingFileIsALoadError)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("one.xml"));
    Tree source(NewProfile(true));
    ASSERT_TRUE(ExportProfilesXml(path, source.get()));
    Tree root(NewProfile(true));
    RecordingInteractor ui;
    ui.boxAnswers = {ID::Yes};
    int saved = 0;
    EXPECT_EQ(ImportProfilesXml(&ui, root.get(), path, [&](_conprofile *r) {
                  EXPECT_EQ(r, root.get());
                  return ++saved > 0;
              }),
              1);
    EXPECT_EQ(saved, 1);

    RecordingInteractor missing;
    EXPECT_EQ(ImportProfilesXml(&missing, root.get(), dir.filePath(QStringLiteral("none.xml"))), 0);
    EXPECT_EQ(missing.Texts(), QStringList{QStringLiteral("The XML file could not be loaded")});
    EXPECT_EQ(missing.Captions(), QStringList{QStringLiteral("Load error")});

    // An export into a folder that does not exist writes nothing and says so.
    RecordingInteractor failing;
    EXPECT_FALSE(ExportProfilesXml(dir.filePath(QStringLiteral("no/such/dir.xml")), source.get(), &failing));
    EXPECT_EQ(failing.Captions(), QStringList{QStringLiteral("Export error")});
}

TEST(ProfilesXml, HostileFilesAreRefusedOrReadWithinTheirFields)
{
    // Past the limits the box names the limit: such a file may well be a
    // valid export, not a file that is not XML.
    const QString tooDeep =
        QStringLiteral("The XML file has elements nested deeper than 256 levels and was not imported.");
    const QString tooLarge = QStringLiteral("The XML file is larger than 64 MiB and was not imported.");
    // Nesting: the parser recurses per element.
    for (int depth : {256, 257, 100000}) {
        SCOPED_TRACE(depth);
        // The root element is the first level, so depth - 1 profiles are nested inside it. Depth
        // 256 means 255 profiles and is read; 257 is one level too many. At 100000 the refusal has
        // to come before the recursive parser sees the text.
        QByteArray nested;
        for (int i = 0; i < depth - 1; ++i)
            nested += "<profile name=\"n\">";
        for (int i = 0; i < depth - 1; ++i)
            nested += "</profile>";
        Tree root(NewProfile(true));
        RecordingInteractor ui;
        const int count = Import(ui, root.get(), Document(nested));
        if (depth <= MaxProfilesXmlNesting) {
            EXPECT_EQ(count, depth - 1);
        } else {
            EXPECT_EQ(count, -1);
            EXPECT_EQ(ui.Texts(), QStringList{tooDeep});
            EXPECT_EQ(ui.Captions(), QStringList{QStringLiteral("Load error")});
        }
    }
    // A UTF-8 first byte just before the end of the text: the parser must
    // not step over the end and read what lies behind it.
    for (const char *tail : {"\xcc", "\xe2\x82", "\xf0\x9f\x98"}) {
        SCOPED_TRACE(QByteArray(tail).toHex().constData());
        // Each tail is the start of a UTF-8 sequence cut short: one byte of two, two of three,
        // three of four. A parser that trusts the first byte's length would step over the zero
        // byte that follows.
        QByteArray behind = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<corvantel_profiles version=\"39\">\n"
                            "<profile name=\"a\">";
        behind += tail;
        // Appended as a single character, because adding it as a C string would add nothing: such
        // a string ends at its first zero byte.
        behind.append('\0');
        behind += "<profile name=\"behind the end\"/></profile></corvantel_profiles>\n";
        Tree root(NewProfile(true));
        RecordingInteractor ui;
        // Whether the cut document is refused or yields profile "a" is left open. What must not
        // happen is the second profile turning up; it would sit inside "a", so the loop follows
        // the first children down.
        EXPECT_LE(Import(ui, root.get(), behind), 1);
        for (const _conprofile *p = root->firstchild; p; p = p->firstchild)
            EXPECT_NE(p->name, QStringLiteral("behind the end"));
    }

    // Markup that hides ">" or "<" from a naive count does not change it.
    EXPECT_EQ(ProfilesXmlNesting("<a x=\">\"><!-- <b> --><![CDATA[<c>]]><?pi <d>?><e/><f></f></a>", 300), 2);

    // Size: a valid document one byte past the limit is refused before it
    // is parsed, from a file and from memory alike.
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("big.xml"));
        // Removes the closing line, exactly 22 bytes, so that blanks can be put in before it is
        // added back.
        const QByteArray head = Document("<profile name=\"p\"/>").chopped(22);
        const QByteArray tail = "</corvantel_profiles>\n";
        QByteArray big = head;
        // Head, blanks and tail add up to MaxProfilesXmlSize + 1. The blanks lie between elements,
        // so size alone is the reason for the refusal.
        big += QByteArray(MaxProfilesXmlSize + 1 - head.size() - tail.size(), ' ');
        big += tail;
        ASSERT_EQ(big.size(), MaxProfilesXmlSize + 1);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(big), big.size());
        f.close();
        Tree root(NewProfile(true));
        RecordingInteractor ui;
        EXPECT_EQ(ImportProfilesXml(&ui, root.get(), path), 0);
        EXPECT_EQ(ui.Texts(), QStringList{tooLarge});
        EXPECT_EQ(ui.Captions(), QStringList{QStringLiteral("Load error")});
        EXPECT_EQ(root->firstchild, nullptr);
        RecordingInteractor inMemory;
        EXPECT_EQ(Import(inMemory, root.get(), big), -1);
        EXPECT_EQ(inMemory.Texts(), QStringList{tooLarge});
        EXPECT_EQ(root->firstchild, nullptr);
    }
    // A file nested past the limit says so too.
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("deep.xml"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // MaxProfilesXmlNesting profiles plus the root element make one level more than allowed.
        f.write(Document(QByteArray("<profile name=\"n\">").repeated(MaxProfilesXmlNesting) +
                         QByteArray("</profile>").repeated(MaxProfilesXmlNesting)));
        f.close();
        Tree root(NewProfile(true));
        RecordingInteractor ui;
        EXPECT_EQ(ImportProfilesXml(&ui, root.get(), path), 0);
        EXPECT_EQ(ui.Texts(), QStringList{tooDeep});
        EXPECT_EQ(root->firstchild, nullptr);
    }

    // Numbers: the whole text and within the field, else no number (0).
    struct Number {
        // The getter widens the value to 64 bits so that one table serves fields of different
        // types; the negative colour scheme is sign-extended on both sides to match.
        const char *attribute;
        const char *text;
        std::function<uint64_t(const _conprofile *)> get;
        uint64_t expected;
    };
    // Most rows sit at a limit or one past it, such as 65535 and 65536 for the port. Flags are
    // read as hex digits without a prefix, so "0x10" gives 0. A new profile starts with port 22,
    // keepalives 60 and initx 80, so a 0 in those shows that the bad text was stored as 0 and the
    // starting value was not kept.
    const std::vector<Number> numbers = {
        {"port", "65535", [](auto p) { return p->port; }, 65535},
        {"port", "65536", [](auto p) { return p->port; }, 0},
        {"port", "99999999999999999999", [](auto p) { return p->port; }, 0},
        {"keepalives", "4294967295", [](auto p) { return p->keepalives; }, 4294967295u},
        {"keepalives", "4294967296", [](auto p) { return p->keepalives; }, 0},
        {"keepalives", "-1", [](auto p) { return p->keepalives; }, 0},
        {"initx", "12abc", [](auto p) { return p->initx; }, 0},
        {"initx", " 12", [](auto p) { return p->initx; }, 0},
        {"colourscheme", "-2147483648", [](auto p) { return uint64_t(int64_t(p->colourscheme)); },
         uint64_t(int64_t(-2147483648LL))},
        {"colourscheme", "2147483648", [](auto p) { return uint64_t(p->colourscheme); }, 0},
        {"flags", "FFFFFFFF", [](auto p) { return p->flags; }, 0xFFFFFFFFu},
        {"flags", "1FFFFFFFF", [](auto p) { return p->flags; }, 0},
        {"flags", "0x10", [](auto p) { return p->flags; }, 0},
    };
    for (const Number &n : numbers) {
        SCOPED_TRACE(std::string(n.attribute) + "=" + n.text);
        Tree root(NewProfile(true));
        RecordingInteractor ui;
        // A bad number does not cost the profile: it is still imported and counted.
        ASSERT_EQ(Import(ui, root.get(),
                         Document(QByteArray("<profile ") + n.attribute + "=\"" + n.text + "\"/>")),
                  1);
        EXPECT_EQ(n.get(root->firstchild), n.expected);
    }
    {
        Tree root(NewProfile(true));
        RecordingInteractor ui;
        ASSERT_EQ(Import(ui, root.get(),
                         Document("<profile><font italic=\"256\" weight=\"700\"/>"
                                  "<localforward local=\"70000\" remote=\"22\" protocol=\"7\"/></profile>")),
                  1);
        // One bad attribute leaves its neighbours alone: italic 256 becomes 0 while weight 700 in
        // the same element is kept. A local port of 70000 is past 65535, and forward protocol 7 is
        // read as 0 too.
        EXPECT_EQ(root->firstchild->font.italic, 0);
        EXPECT_EQ(root->firstchild->font.weight, 700);
        EXPECT_EQ(root->firstchild->localforward[0].local, 0);
        EXPECT_EQ(root->firstchild->localforward[0].protocol, 0u);
    }

    // Forwards past the record's limits are dropped.
    {
        QByteArray forwards;
        for (int i = 0; i < 1500; ++i)
            forwards += "<localforward local=\"" + QByteArray::number(i % 65536) + "\"/><remoteforward/>";
        Tree root(NewProfile(true));
        RecordingInteractor ui;
        ASSERT_EQ(Import(ui, root.get(), Document("<profile>" + forwards + "</profile>")), 1);
        EXPECT_EQ(root->firstchild->localforwardcount, MaxLocalForwards);
        EXPECT_EQ(root->firstchild->remoteforwardcount, MaxRemoteForwards);
        // Each forward's port equals its position, so 999 at index 999 shows that the first ones
        // are kept in order and later ones do not overwrite them.
        EXPECT_EQ(root->firstchild->localforward[999].local, 999);
    }

    // A file written on Windows: CR LF, a pair as two three-byte sequences.
    {
        // ED A0 BD and ED B8 80 encode the surrogates D83D and DE00 separately. The reader has to
        // join them into U+1F600, which the exporter itself would write as one four-byte sequence.
        const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<corvantel_profiles version=\"39\">\r\n"
                               "\t<profile \r\n\t name=\"s \xED\xA0\xBD\xED\xB8\x80 e\"\r\n\t host=\"h\">\r\n"
                               "\t</profile>\r\n</corvantel_profiles>\r\n";
        Tree root(NewProfile(true));
        RecordingInteractor ui;
        ASSERT_EQ(Import(ui, root.get(), xml), 1);
        EXPECT_EQ(root->firstchild->name, QStringLiteral("s \U0001F600 e"));
        EXPECT_EQ(root->firstchild->host, QStringLiteral("h"));
    }
}

// XML parsers turn raw tabs and line breaks in an attribute into blanks, so the writer has to
// encode them for the reader to restore. The escape character is tested along with them. The
// import counts 2, the source root and "n", which is why "n" is found two levels down.
TEST(ProfilesXml, LineBreaksAndTabsInTextsSurviveTheRoundTrip)
{
    Tree source(NewProfile(true));
    _conprofile *p = AppendChild(source.get(), QStringLiteral("n"));
    p->waitfor[0] = QStringLiteral("a\r\nb\tc\x1b[0m");
    Tree target(NewProfile(true));
    RecordingInteractor ui;
    ASSERT_EQ(Import(ui, target.get(), ProfilesXmlDocument(source.get())), 2);
    EXPECT_EQ(target->firstchild->firstchild->waitfor[0], p->waitfor[0]);
}

TEST(ProfilesXml, XmllintAcceptsAPlainExport)
{
    if (!cvtest::HaveProgram(QStringLiteral("/usr/bin/xmllint")))
        GTEST_SKIP() << "xmllint is not installed";
    Tree source(NewProfile(true));
    // Overwrites the then-send text that ends in a carriage return, so the file given to xmllint
    // has none.
    FullProfile(source.get())->thensend[0] = QStringLiteral("joe");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("plain.xml"));
    ASSERT_TRUE(ExportProfilesXml(path, source.get()));
    int code = -1;
    // With --noout the tool prints just its complaints, and exit code 0 means that it could parse
    // the file.
    const QString out = RunTool(QStringLiteral("/usr/bin/xmllint"), {QStringLiteral("--noout"), path}, &code);
    EXPECT_EQ(code, 0) << out.toStdString();
}

TEST(ProfilesXml, AnImportShowsAHandfulOfBoxesAndRefusesWhatItCannotHold)
{
    // Many problems: the first few boxes, then one that counts the rest.
    {
        QByteArray junk;
        for (int i = 0; i < 1000; ++i)
            junk += "<junk/>";
        Tree root(NewProfile(true));
        RecordingInteractor ui;
        // Two unknown elements outside the root and 1000 inside it make 1002 problems.
        // MaxProfilesXmlBoxes of them get a box of their own and one last box counts the
        // remainder; the valid profile is imported all the same.
        EXPECT_EQ(Import(ui, root.get(), "<top/><top/>" + Document("<profile name=\"p\"/>" + junk)), 1);
        QStringList expected;
        expected << QStringLiteral("Unknown top-level element") << QStringLiteral("Unknown top-level element");
        while (expected.size() < MaxProfilesXmlBoxes)
            expected << QStringLiteral("Unknown inner element");
        expected << QStringLiteral("%1 more problems were found in the XML file and not shown.")
                        .arg(1002 - MaxProfilesXmlBoxes);
        EXPECT_EQ(ui.Texts(), expected);
    }

    // Past the node or profile count the parser is never given the document:
    // one box, nothing imported. Just below either count it is read.
    const QString tooLarge = QStringLiteral("The XML file is too large to import: it holds more than %1 elements, "
                                            "attributes and texts, or more than %2 profiles.")
                                 .arg(MaxProfilesXmlNodes)
                                 .arg(MaxProfilesXmlProfiles);
    // An element and how often to repeat it so that one of the two limits is passed.
    struct Count {
        const char *what;
        QByteArray element;
        int64_t copies;
    };
    // The copies are chosen by what one element counts for: "<a/>" is 1 node, the element with
    // three attributes 4, and the one with a text 2. The copies alone come to about the limit, and
    // the root element and leading profile push the total past it.
    const std::vector<Count> counts = {
        {"unknown elements past the node count", "<a/>", MaxProfilesXmlNodes},
        {"attributes past the node count", "<a b='' c=\"\" d=''/>", MaxProfilesXmlNodes / 4},
        {"texts past the node count", "<a>t</a>", MaxProfilesXmlNodes / 2},
        {"profiles past the profile count", "<profile/>", MaxProfilesXmlProfiles},
    };
    for (const Count &c : counts) {
        SCOPED_TRACE(c.what);
        // This leading profile is valid, so an empty tree afterwards proves that nothing was read
        // before the refusal. It is also the one that takes the profile count over its limit.
        QByteArray body = "<profile/>";
        body.reserve(c.element.size() * c.copies + 16);
        for (int64_t i = 0; i < c.copies; ++i)
            body += c.element;
        Tree root(NewProfile(true));
        RecordingInteractor ui;
        EXPECT_EQ(Import(ui, root.get(), Document(body)), -1);
        EXPECT_EQ(ui.Texts(), QStringList{tooLarge});
        EXPECT_EQ(root->firstchild, nullptr);
    }
    // What is counted: elements, attributes, texts and other nodes, not the
    // blanks between elements.
    const ProfilesXmlShape shape =
        MeasureProfilesXml("<?xml version=\"1.0\"?>\n<a b='1' c=\"2\">\n t <!-- c -->\n\t<profile/><profiles/>"
                           "<profile\nname=\"x\"></profile></a>",
                           MaxProfilesXmlNesting);
    // Four elements, three attributes, the text "t", the comment and the XML declaration make 10.
    // "<profiles/>" does not count as a profile, but "<profile" followed by a line feed does. The
    // outer element is level 1 and its children are level 2.
    EXPECT_EQ(shape.nodes, 10);
    EXPECT_EQ(shape.profiles, 2);
    EXPECT_EQ(shape.deepest, 2);
}

// Values 0 to 3 are kept and anything else becomes SSH, so 3 stays 3 while 4 and -1 do not. The
// XML reader and StoredProtocol are held to the same rule, and a change to one has to be made in
// the other.
TEST(ProfilesXml, OutOfRangeProtocolIsSshWhereverItIsRead)
{
    for (const char *text : {"0", "1", "2", "3", "4", "7", "-1", "2147483647"}) {
        SCOPED_TRACE(text);
        const int32_t value = QByteArray(text).toInt();
        const int32_t expected = value >= 0 && value <= 3 ? value : int32_t(Protocols::SSH);
        Tree root(NewProfile(true));
        RecordingInteractor ui;
        ASSERT_EQ(Import(ui, root.get(), Document(QByteArray("<profile protocol=\"") + text + "\"/>")), 1);
        EXPECT_EQ(root->firstchild->protocol, expected);
        EXPECT_EQ(StoredProtocol(value), expected);
    }
}

TEST(ProfilesXml, TextsTheProfilesFileCannotHoldAreRefusedByName)
{
    // The longest text a profile's own fields take, one character below MaxProfileStringCount.
    const QByteArray longest(int(MaxProfileStringCount) - 1, 'x');
    const QByteArray tooLong(100000, 'u');
    struct Case {
        QByteArray profile;
        const char *field; // null: imported
    };
    // A name of MaxProfileStringCount characters is refused, yet a forward's remote host of that
    // length is imported; the forward comment that is refused is one character longer still.
    const std::vector<Case> cases = {
        {"<profile name=\"" + longest + "\" username=\"" + longest + "\"/>", nullptr},
        {"<profile name=\"big\" username=\"" + tooLong + "\"/>", "username"},
        {"<profile name=\"" + longest + "x\"/>", "name"},
        {"<profile name=\"big\" scprempath=\"" + tooLong + "\"/>", "scprempath"},
        {"<profile name=\"big\"><waitsend id=\"3\" thensend=\"" + tooLong + "\"/></profile>", "thensend"},
        {"<profile name=\"big\"><localforward remotehost=\"" + longest + "x\"/></profile>", nullptr},
        {"<profile name=\"big\"><remoteforward comment=\"" + longest + "xx\"/></profile>", "remoteforward comment"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field ? c.field : "fits");
        // The profile sits between two that fit and holds one of its own.
        QByteArray profile = c.profile;
        // Opens the profile up so that a child fits in: "<profile .../>" loses its "/>" and gets
        // ">" back, while the other form loses its closing tag, which is 10 characters long.
        if (profile.endsWith("/>"))
            profile.chop(2), profile += '>';
        else
            profile.chop(10);
        profile += "<profile name=\"inside\"/></profile>";
        Tree root(NewProfile(true));
        RecordingInteractor ui;
        std::vector<_conprofile *> top;
        const int count = Import(ui, root.get(),
                                 Document("<profile name=\"before\"/>" + profile + "<profile name=\"after\"/>"), &top);
        if (!c.field) {
            // The four are before, the profile itself, inside and after.
            EXPECT_EQ(count, 4);
            EXPECT_TRUE(ui.boxes.empty());
            continue;
        }
        // A refused profile takes its child "inside" with it, leaving before and after. They must
        // be linked directly to each other, with no gap or leftover entry between them.
        EXPECT_EQ(count, 2);
        ASSERT_EQ(top.size(), 2u);
        EXPECT_EQ(top[0]->name, QStringLiteral("before"));
        EXPECT_EQ(top[1]->name, QStringLiteral("after"));
        EXPECT_EQ(top[0]->nextsibling, top[1]);
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].caption, QStringLiteral("Import error"));
        EXPECT_TRUE(ui.boxes[0].text.contains(QLatin1String(c.field))) << ui.boxes[0].text.toStdString();
        // The box names the field but must not quote its text, which can be 100000 characters
        // long.
        EXPECT_LT(ui.boxes[0].text.size(), 200);
    }
}
