// The connection profile record: one profile or folder of the profile tree.
#pragma once

#include <QString>

#include <array>
#include <cstdint>

// The Win32 font description kept in every profile (92 bytes when stored:
// five i32, eight u8, then 32 UTF-16 code units of face name).
struct LogFont {
    int32_t height = 12;
    int32_t width = 0;
    int32_t escapement = 0;
    int32_t orientation = 0;
    int32_t weight = 0;
    uint8_t italic = 0;
    uint8_t underline = 0;
    uint8_t strikeOut = 0;
    uint8_t charSet = 1; // DEFAULT_CHARSET
    uint8_t outPrecision = 0;
    uint8_t clipPrecision = 0;
    uint8_t quality = 0;
    uint8_t pitchAndFamily = 0;
    std::array<char16_t, 32> faceName{u'H', u'a', u'c', u'k'};

    static constexpr int StoredSize = 92;
    QString Face() const;
    void SetFace(const QString &face); // truncated to 31 code units
    bool operator==(const LogFont &) const = default;
};

namespace ProfileFlag {
enum : uint32_t {
    BackspaceToDelete = 0x1,
    DeleteToBackspace = 0x2,
    DisableNagle = 0x4,
    ConfirmUserPass = 0x8,
    ConfirmPasswordOld = 0x10,
    PFKeysOnKeypad = 0x20,
    Expanded = 0x40,
    AutoConnect = 0x80,
    SkipSsh1Terminal = 0x100,
    NoBlink = 0x200,
    NoKeepalives = 0x400,
    UserNameSent = 0x800,
    PasswordSent = 0x1000,
    NoSocks = 0x2000,
    NoBellSound = 0x4000,
    BellWaveFile = 0x8000,
    StartMaximised = 0x10000,
    StartSpecificSize = 0x20000,
    InputBar = 0x40000,
    DontAllowConnection = 0x80000,
    BellPCSpeaker = 0x100000,
    LogByDefault = 0x200000,
    UTF8 = 0x400000,
    X11Forward = 0x800000,
    IgnoreBanner = 0x1000000,
    StartMinimised = 0x2000000,
    LoginSaveDeclined = 0x4000000,
    AgentForward = 0x8000000,
    NoLocalEcho = 0x10000000,
    AltAsMeta = 0x20000000,
    BackspaceSendsCtrlH = 0x40000000,
};
} // namespace ProfileFlag

namespace ProfileFlag2 {
enum : uint32_t {
    CursorCrosshair = 0x1,
    CustomTermType = 0x2,
    ForceInitialSize = 0x4,
};
} // namespace ProfileFlag2

// One forwarded port of a profile.
struct portforward {
    uint16_t local = 0;
    uint16_t remote = 0;
    QString remotehost;
    uint32_t protocol = 0; // 0 plain, 1 FTP (PORT/PASV rewriting), 2 FTP data (run time)
    uint32_t runtime1 = 0; // run time only: FTP control channel's slot
    uint32_t runtime2 = 0; // run time only: port asked of the server
    QString comment;
};

inline constexpr int LoginScriptPairs = 30;
inline constexpr uint32_t MaxLocalForwards = 1000;
inline constexpr uint32_t MaxRemoteForwards = 200;
inline constexpr const char16_t *DefaultStatusBarTemplate = u"%v|%c|%d|%n|%m";
inline constexpr const char16_t *DefaultWindowTitleTemplate = u"%h:%p(%t)";

// A text field that may be absent is a null QString (QString().isNull());
// present text, even empty, is never null.
struct _conprofile {
    uint32_t id = 0;
    QString name;
    QString host;
    QString username;
    QString password;
    QString windowtitle;
    QString statusbar;
    QString answerback;
    QString termtypestring;
    QString serialport;
    std::array<QString, LoginScriptPairs> waitfor;
    std::array<QString, LoginScriptPairs> thensend;
    std::array<uint8_t, LoginScriptPairs> hiddenthensend{};
    const QString *usernameused = nullptr; // run time only, not owned
    QString beepsound;
    uint32_t port = 22;
    uint32_t baudrate = 9600;
    int32_t databits = 8;
    int32_t parity = 0;
    int32_t stopbits = 1;
    int32_t flowcontrol = 0;
    LogFont font;
    uint32_t flags = 0x480000;
    uint32_t flags2 = 0;
    uint32_t keepalives = 60;
    uint32_t initx = 80;
    uint32_t inity = 25;
    int32_t protocol = 1;
    int32_t compresslevel = 6;
    int32_t sshver = 0;
    int32_t authtype = 2;
    uint32_t ssh1keyid = 0;
    uint32_t ssh2keyid = 0;
    QString scplocpath;
    QString scprempath;
    std::array<uint8_t, 4> inheritbits{};
    int32_t terminaltype = 2;
    int32_t connectaction = 0;
    uint32_t localforwardcount = 0;
    portforward *localforward = nullptr;   // owned array of localforwardcount
    uint32_t remoteforwardcount = 0;
    portforward *remoteforward = nullptr;  // owned array of remoteforwardcount
    int32_t colourscheme = 0;
    int32_t inputscheme = 1;
    int32_t icon = 0;
    uint32_t connectcount = 0;
    uint32_t created = 0;
    _conprofile *parent = nullptr;
    _conprofile *firstchild = nullptr;
    _conprofile *nextsibling = nullptr;
    uint8_t showhost = 0;

    _conprofile() = default;
    ~_conprofile();
    // Profiles are copied only through CopyProfile (deep, without links).
    _conprofile(const _conprofile &) = delete;
    _conprofile &operator=(const _conprofile &) = delete;

    // Replaces a forwarded-port list with copies of the given entries.
    void SetLocalForwards(const portforward *ports, uint32_t count);
    void SetRemoteForwards(const portforward *ports, uint32_t count);
};

namespace Protocols {
enum : int32_t { Telnet = 0, SSH = 1, SCP = 2, Serial = 3, SCPTransfer = 4 };
}

// What a stored profile's protocol value means wherever it is read, shown or
// connected: Telnet to serial as they are, any other value (the direct
// transfer is made by the command line only) the default, SSH, which is also
// what a session connects for it.
inline int32_t StoredProtocol(int32_t protocol)
{
    return protocol >= Protocols::Telnet && protocol <= Protocols::Serial ? protocol : Protocols::SSH;
}

// The limits the profile editor puts on what a profile sizes: the initial
// terminal size in characters ("S&pecific:"), and the font height in pixels
// (the font dialog's largest size, 512 points, at 96 dots per inch).
inline constexpr uint32_t MinInitialColumns = 20;
inline constexpr uint32_t MaxInitialColumns = 255;
inline constexpr uint32_t MinInitialRows = 1;
inline constexpr uint32_t MaxInitialRows = 255;
inline constexpr int32_t MaxFontHeight = 683;

// What a profile sizes in a session window, within the editor's limits: a
// stored value out of range (a damaged file, an edited import) becomes the
// nearest limit. The initial size counts only when the profile opens at a
// specific size and the engine opens it at that size (`initialSize`); a font
// height of 0 (the default size) stays 0, and a height keeps its sign
// (negative: character height, positive: cell height).
struct ProfileSizes {
    uint32_t columns = 80;
    uint32_t rows = 25;
    int32_t fontHeight = 12;
    bool outOfRange = false;
    // Which stored values were out of range and what is used instead; empty
    // when none was.
    QString notice;
};
ProfileSizes BoundProfileSizes(const _conprofile &profile, bool initialSize = true);
// A font height within the editor's limits (0 stays 0).
int32_t BoundFontHeight(int32_t height);

// The process-wide id counter (starts at 0xFF000000): the value the next
// NewProfile takes.
uint32_t NextProfileId();
// The profile store moves the counter to a stored value and the profile editor
// puts a saved value back; ids already handed out in this run are never handed
// out again, whatever value is set.
void SetNextProfileId(uint32_t value);

// Hands out the next id of the counter (for copies that become new profiles).
uint32_t IssueProfileId();
_conprofile *NewProfile(bool named);
_conprofile *CopyProfile(const _conprofile *profile);
void FreeProfiles(_conprofile *profile);
_conprofile *GetRootProfile(_conprofile *profile);
_conprofile *FindProfileById(uint32_t id, _conprofile *list);
_conprofile *FindProfileByName(const QString &name, _conprofile *list);
_conprofile *FindPrevSiblingProfile(const _conprofile *profile, _conprofile *list);
void FlattenInheritedSettings(_conprofile *profile);
