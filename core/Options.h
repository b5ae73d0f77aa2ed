// The program's global settings and the global flag word, kept as values of
// the key "Software\Velmora Works\Corvantel" in the settings store.
#pragma once

#include <QString>

#include <cstdint>

class Interactor;
namespace platform {
class Registry;
}

// Bits of GlobalFlags. 0x2, 0x8 and 0x20 to 0x80 have no effect.
namespace GlobalFlag {
enum : uint32_t {
    EmulateSDI = 0x1,
    AddCrLf = 0x4,
    ConfirmQuit = 0x10,
    JumpToBottom = 0x100,
    NoConnectionClosedMessage = 0x200,
    ShowProfilesAtStart = 0x400,
    MinimiseToTray = 0x800,
    NoUpdateCheck = 0x1000,
    NoSplash = 0x2000,
    NoMiddleButtonPaste = 0x4000,
    ClockOnSwitchBar = 0x8000,
    CopyOnRelease = 0x10000,
    NoCRInLogs = 0x20000,
    AlwaysOverwrite = 0x40000,
    KeepSessionsOpen = 0x80000,
    NoLineBreakDetection = 0x100000,
};
}

inline constexpr uint32_t DefaultGlobalFlags = 12;
inline constexpr int32_t MaxScrollbackAmount = 1000000;
// The log template until the options are first stored, and what a stored
// empty template means.
inline constexpr const char *DefaultLogPath = "%p/%h%n.log";
inline constexpr const char *StoredEmptyLogPath = "%p/logs/%h%n.log";

namespace ProxyOptions {
enum : int32_t { None = 0, Socks4 = 1, Socks5 = 2 };
}

class Options {
public:
    // The one options object: made and loaded by the first call, never
    // replaced. Call it before TestGlobalFlag so that GlobalFlags is loaded.
    static Options &Get();

    void SetDefaults();
    // Reads the stored values over the defaults; stops quietly at the first
    // value that is missing or of another type.
    void Load();
    // Writes every value (GlobalFlags included); silent when the store
    // cannot be written.
    void Save();

    // The same on a given store (tests).
    void Load(platform::Registry &store);
    void Save(platform::Registry &store);

    int32_t ScrollbackAmount = 5000;
    int32_t ProxyOption = ProxyOptions::None;
    QString SocksProxy = QStringLiteral("<unset>");
    QString SocksUsername = QStringLiteral("default");
    QString SocksPassword;
    QString LogPath = QString::fromLatin1(DefaultLogPath);
    QString BGImage;
    int32_t SocksPort = 1080;

private:
    Options() = default;
};

// Valid after the first Options::Get.
extern uint32_t GlobalFlags;

// True when any bit of the mask is set.
bool TestGlobalFlag(uint32_t mask);
// Sets or clears the bits of the mask and stores the whole word.
void SetGlobalFlag(uint32_t mask, bool set);
void SetGlobalFlag(uint32_t mask, bool set, platform::Registry &store);

// A settings store that could not be read is moved aside (the platform
// store keeps every earlier copy): moves such a file aside now and names
// each copy moved aside so far to the user once, through the interactor.
void TellSetAsideSettings(Interactor *interactor);
void TellSetAsideSettings(Interactor *interactor, platform::Registry &store);

// Expands a log file name template. A null host or profile name leaves its
// code in the text. A host or profile name cannot lead out of the folder the
// template names: "/" and ".." in them are replaced.
QString ExpandLogPath(const QString &logTemplate, const QString &host, bool collapseSlashes,
                      const QString &profileName = QString());
// The folder "%p" stands for: the Documents folder (made when missing) with
// "Corvantel" appended, or the program's folder with "Corvantel" appended.
QString LogBaseFolder();
