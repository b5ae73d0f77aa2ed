// The command-line URL grammar and the two records that carry a parsed
// request to the main window that opens it (this instance's or the running
// one's). Pure: no window, no socket, no profile file.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <utility>

// Request kinds: the `protocol` of a temporary profile (0 to 4), or a stored
// profile named by number or name.
namespace RequestKind {
enum : int32_t {
    Telnet = 0,
    SSH = 1,
    SCP = 2,
    SCPTransfer = 4,
    ProfileNumber = 5,
    ProfileName = 6,
    SCPTransferNumber = 7,
};
}

// Why an argument is refused rather than opened wrongly.
enum class CommandLineError {
    None,
    HostTooLong,
    UserNameTooLong,
    PasswordTooLong,
    PortOutOfRange,
    PathTooLong,
};

// One parsed argument.
struct CommandLineRequest {
    int32_t kind = RequestKind::SSH;
    bool asSCP = false;
    QString userName;
    QString password;
    QString host; // the profile number (kinds 5, 7) or name (kind 6)
    uint16_t port = 22;
    int32_t utf8 = 2;         // 0 off, 1 on, 2 keep the profile's setting
    int32_t noSocks = 2;      // 0 off, 1 on, 2 keep
    int32_t terminalType = 3; // 0 linux, 1 vt100, 2 xterm, 3 keep
    uint8_t direction = 0;    // 1 local to remote
    QString source;
    QString destination;
    CommandLineError error = CommandLineError::None;
};

// Longest host, user name or password that a request can carry, and longest
// transfer path, in UTF-16 code units.
inline constexpr int MaxHandoverText = 299;
inline constexpr int MaxHandoverPath = 2047;

CommandLineRequest ParseCommandLineArgument(const QString &argument);

// The message shown when a request is refused.
QString CommandLineErrorText(CommandLineError error);

// The profile number of a "profnum" or "scptransfernum" request: the decimal
// number after the last "\" of the text. False when there is none, or it does
// not fit 32 bits.
bool ReadProfileNumber(const QString &text, uint32_t &id);

// User names (and passwords) in a URL that the program builds: every
// character that the grammar reads as a separator, and "%" itself, is
// percent-encoded (UTF-8), so that the parser gives back the same text.
QString EncodeUrlField(const QString &text);
// The reverse; a "%" that is not followed by two hex digits, and "%00",
// stay as they are.
QString DecodeUrlField(const QString &text);

// Where the password of a command-line argument lies in its bytes (offset,
// length; length 0 when it has none). The separators are ASCII, so the bytes
// of any 8-bit or UTF-8 argument split exactly as its text does.
std::pair<size_t, size_t> PasswordSpan(const char *argument, size_t length);

// Messages of the hand-over.
inline constexpr uint32_t WM_PROFNUM_HANDOVER = 0x819D;
inline constexpr uint32_t WM_PROFILE_HANDOVER = 0x819E;

// A request of kinds 0 to 4: 10016 bytes, integers little-endian, text
// fields UTF-16LE with a terminating NUL.
struct ProfileHandoverRecord {
    static constexpr int Size = 10016;
    QString host;
    QString userName;
    QString password;
    uint16_t port = 0;
    int32_t kind = 0;
    int32_t utf8 = 2;
    int32_t noSocks = 2;
    int32_t terminalType = 3;
    uint8_t direction = 0;
    QString source;
    QString destination;
};

// A request of kinds 5 to 7: 4104 bytes; the paths are UTF-8 text of at
// most 2047 bytes with a terminating NUL.
struct ProfnumHandoverRecord {
    static constexpr int Size = 4104;
    uint8_t direction = 0;
    uint8_t asSCP = 0;
    uint8_t transfer = 0;
    QString source;
    QString destination;
    uint32_t id = 0;
};

// Text longer than a field is cut at the field; callers refuse over-long
// host, user name and password before they get here.
QByteArray EncodeProfileHandover(const ProfileHandoverRecord &record);
QByteArray EncodeProfnumHandover(const ProfnumHandoverRecord &record);
// False for a wrong size or a text field without its NUL.
bool DecodeProfileHandover(const QByteArray &bytes, ProfileHandoverRecord &record);
bool DecodeProfnumHandover(const QByteArray &bytes, ProfnumHandoverRecord &record);

// The record a request of kinds 0 to 4 travels in.
ProfileHandoverRecord ProfileRecordFor(const CommandLineRequest &request);
// The record of kinds 5 and 7 (kind 6 once its name gave the number).
ProfnumHandoverRecord ProfnumRecordFor(const CommandLineRequest &request, uint32_t id);
