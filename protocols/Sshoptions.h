// The user's SSH algorithm preferences: one process-wide object read by both
// SSH engines and edited in place by the preferences dialog.
#pragma once

#include <cstdint>

namespace platform {
class Registry;
}

class SSHOptions {
public:
    static constexpr int SSH2CipherCount = 16;
    static constexpr int SSH2PubkeyCount = 4;
    static constexpr int SSH2MACCount = 7;
    static constexpr int SSH1CipherCount = 4;

    // One ordered list: lower positions are preferred; indexed by the
    // algorithm's place in its name table.
    template <int N> struct List {
        int32_t position[N];
        uint8_t enabled[N];
    };

    // The first call constructs the object, which loads it.
    static SSHOptions &Instance();

    // A separate object over the given store (tests); loads it.
    explicit SSHOptions(platform::Registry &store);

    void SetDefaults();
    // The registry, else the defaults.
    void Load();
    bool ReadRegistry();
    bool Save();

    // The name tables, null-terminated, in table order.
    static const char *const *SSH2CipherNames();
    static const char *const *SSH2PubkeyNames();
    static const char *const *SSH2MACNames();
    static const char *const *SSH1CipherNames();

    List<SSH2CipherCount> ssh2Ciphers;
    List<SSH2PubkeyCount> ssh2Pubkeys;
    List<SSH2MACCount> ssh2MACs;
    List<SSH1CipherCount> ssh1Ciphers;

private:
    bool ReadLists();
    bool ReadOldFormat();
    bool WriteLists();
    template <int N> void ReadList(const char *prefix, const char *const *names, List<N> &list);
    template <int N> bool WriteList(const char *prefix, const char *const *names, const List<N> &list);

    platform::Registry &store;
};

// The registry key of the preferences, which also holds the known host keys.
inline constexpr const char *SSHRegistryKey = "Software\\Velmora Works\\Corvantel\\SSH";
