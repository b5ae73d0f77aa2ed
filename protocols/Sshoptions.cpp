/*
 * Keeps four ordered algorithm lists in memory and moves them between the registry and the
 * defaults. Loading fills in the defaults, then reads either values keyed by algorithm name or an
 * older set keyed by table index, and falls back to the defaults if neither can be read. Entries
 * the stored data does not know are placed in front of the stored ones. Saving writes only the
 * form keyed by name, which later loads then prefer.
 */
#include "protocols/Sshoptions.h"

#include "platform/Registry.h"

#include <QString>

#include <cstdint>

namespace {

// The order is part of the stored data: the old format refers to the first 13 ciphers, 2 key types
// and 5 MACs by index, so new names belong at the end. The entry counts must match the constants
// in the class, because the loops index up to those and do not look for the null.
const char *const CipherNames2[] = {
    "3des-cbc",       "blowfish-cbc",   "aes128-cbc",     "aes192-cbc",     "aes256-cbc",     "cast128-cbc",
    "twofish128-cbc", "twofish192-cbc", "twofish256-cbc", "serpent128-cbc", "serpent192-cbc", "serpent256-cbc",
    "arcfour",        "aes256-ctr",     "aes192-ctr",     "aes128-ctr",     nullptr};
const char *const PubkeyNames2[] = {"ssh-rsa", "ssh-dss", "rsa-sha2-256", "rsa-sha2-512", nullptr};
const char *const MACNames2[] = {"hmac-sha1",   "hmac-md5",      "hmac-ripemd160", "hmac-sha1-96",
                                 "hmac-md5-96", "hmac-sha2-256", "hmac-sha2-512",  nullptr};
const char *const CipherNames1[] = {"3DES", "BF", "DES", "RC4", nullptr};

// Entries introduced after the old indexed format: they go in front.
constexpr int OldCipherCount = 13;
constexpr int OldMACCount = 5;
constexpr int OldPubkeyCount = 2;

} // namespace

const char *const *SSHOptions::SSH2CipherNames() { return CipherNames2; }
const char *const *SSHOptions::SSH2PubkeyNames() { return PubkeyNames2; }
const char *const *SSHOptions::SSH2MACNames() { return MACNames2; }
const char *const *SSHOptions::SSH1CipherNames() { return CipherNames1; }

SSHOptions &SSHOptions::Instance()
{
    // Allocated once and never deleted, so the reference stays valid for code that runs during
    // process exit.
    static SSHOptions *instance = new SSHOptions(platform::Registry::CurrentUser());
    return *instance;
}

SSHOptions::SSHOptions(platform::Registry &store) : store(store)
{
    Load();
}

void SSHOptions::SetDefaults()
{
    // The counter-mode ciphers first, then the rest in table order.
    for (int i = 0; i < SSH2CipherCount; ++i) {
        // Entries 13, 14 and 15 get positions 0, 1 and 2; entries 0 to 12 move up to 3 to 15. Each
        // position is used once.
        ssh2Ciphers.position[i] = i >= OldCipherCount ? i - OldCipherCount : i + 3;
        ssh2Ciphers.enabled[i] = 1;
    }
    // The SHA-2 RSA signatures first, the later table entry ahead.
    for (int i = 0; i < SSH2PubkeyCount; ++i) {
        // With four entries, index 3 gets 0, index 2 gets 1, index 0 gets 2 and index 1 gets 3.
        ssh2Pubkeys.position[i] = i >= OldPubkeyCount ? SSH2PubkeyCount - 1 - i : i + SSH2PubkeyCount - OldPubkeyCount;
        ssh2Pubkeys.enabled[i] = 1;
    }
    for (int i = 0; i < SSH2MACCount; ++i) {
        ssh2MACs.position[i] = i >= OldMACCount ? i - OldMACCount : i + 2;
        ssh2MACs.enabled[i] = 1;
    }
    for (int i = 0; i < SSH1CipherCount; ++i) {
        ssh1Ciphers.position[i] = i;
        ssh1Ciphers.enabled[i] = i != 3; // RC4 is off unless the user wants it
    }
}

void SSHOptions::Load()
{
    SetDefaults();
    // A failed read of the old format may already have replaced some entries, so the defaults are
    // set again to avoid a mix of both.
    if (!ReadRegistry())
        SetDefaults();
}

bool SSHOptions::ReadRegistry()
{
    if (!store.KeyExists(SSHRegistryKey))
        return false;
    // One name written by WriteList stands for the whole newer format. If it is present, old
    // indexed values are ignored even if they are still in the key.
    if (store.ValueType(SSHRegistryKey, "SSH2Cipher_aes128-cbc_Enabled") != platform::RegType::None)
        return ReadLists();
    return ReadOldFormat();
}

namespace {
// Far beyond every list's length.
constexpr uint32_t MaxStoredPosition = 0x10000;
} // namespace

// Builds the list in one pass over the table, with the enabled flag and the position looked up
// separately: a missing flag means enabled, a missing position means first place. Example with
// four names, of which the first two are stored as 0 and 1: the third takes 0 and pushes them to 1
// and 2, then the fourth takes 0, and the result is 2, 3, 1, 0.
template <int N> void SSHOptions::ReadList(const char *prefix, const char *const *names, List<N> &list)
{
    int32_t missing = 0;
    for (int i = 0; i < N; ++i) {
        const QString base = QString::fromLatin1(prefix) + "_" + QString::fromLatin1(names[i]);
        const auto enabled = store.ReadDWord(SSHRegistryKey, base + "_Enabled");
        list.enabled[i] = enabled ? (*enabled != 0) : 1;
        // A position no list can reach (a damaged value) counts as not
        // stored, so that adding to it cannot overflow.
        const auto position = store.ReadDWord(SSHRegistryKey, base + "_Position");
        if (position && *position < MaxStoredPosition) {
            // Shifted by the number of unknown names already put in front; a stored 0 after one
            // such name becomes 1. The loop below shifts only the entries before an unknown name,
            // so both halves are needed to keep the stored order.
            list.position[i] = static_cast<int32_t>(*position) + missing;
        } else {
            // Unknown to the stored data: goes first, pushing the earlier
            // names down.
            list.position[i] = 0;
            for (int j = 0; j < i; ++j)
                ++list.position[j];
            ++missing;
        }
    }
}

bool SSHOptions::ReadLists()
{
    ReadList("SSH2Cipher", CipherNames2, ssh2Ciphers);
    ReadList("SSH2Pubkey", PubkeyNames2, ssh2Pubkeys);
    ReadList("SSH2MAC", MACNames2, ssh2MACs);
    ReadList("SSH1Cipher", CipherNames1, ssh1Ciphers);
    return true;
}

// All indexed values must be present, or the read fails and leaves the lists partly filled. Names
// added after this format get the same front positions as in SetDefaults, and the stored positions
// are moved up behind them.
bool SSHOptions::ReadOldFormat()
{
    // A position no list can reach (a damaged value) fails the read too.
    auto read = [this](const char *format, int i, uint32_t &out, uint64_t limit = uint64_t(UINT32_MAX) + 1) {
        // The default limit is 2^32, held in 64 bits, so every DWORD passes; only positions are
        // given a tighter bound. out is left alone on failure.
        const auto v = store.ReadDWord(SSHRegistryKey, QString::asprintf(format, i));
        if (!v || *v >= limit)
            return false;
        out = *v;
        return true;
    };
    uint32_t pos = 0, on = 0;
    for (int i = 0; i < OldCipherCount; ++i) {
        if (!read("SSH2CipherPos%d", i, pos, MaxStoredPosition) || !read("SSH2CipherEnabled%d", i, on))
            return false;
        // Three newer ciphers occupy 0 to 2, so a stored 0 becomes 3.
        ssh2Ciphers.position[i] = static_cast<int32_t>(pos) + 3;
        ssh2Ciphers.enabled[i] = on != 0;
    }
    for (int i = OldCipherCount; i < SSH2CipherCount; ++i) {
        ssh2Ciphers.position[i] = i - OldCipherCount;
        ssh2Ciphers.enabled[i] = 1;
    }
    for (int i = 0; i < OldPubkeyCount; ++i) {
        if (!read("SSH2PubKeyPos%d", i, pos, MaxStoredPosition) || !read("SSH2PubKeyEnabled%d", i, on))
            return false;
        ssh2Pubkeys.position[i] = static_cast<int32_t>(pos) + SSH2PubkeyCount - OldPubkeyCount;
        ssh2Pubkeys.enabled[i] = on != 0;
    }
    for (int i = OldPubkeyCount; i < SSH2PubkeyCount; ++i) {
        ssh2Pubkeys.position[i] = SSH2PubkeyCount - 1 - i;
        ssh2Pubkeys.enabled[i] = 1;
    }
    for (int i = 0; i < OldMACCount; ++i) {
        if (!read("SSH2MACPos%d", i, pos, MaxStoredPosition) || !read("SSH2MACEnabled%d", i, on))
            return false;
        ssh2MACs.position[i] = static_cast<int32_t>(pos) + 2;
        ssh2MACs.enabled[i] = on != 0;
    }
    for (int i = OldMACCount; i < SSH2MACCount; ++i) {
        ssh2MACs.position[i] = i - OldMACCount;
        ssh2MACs.enabled[i] = 1;
    }
    // No SSH-1 cipher was added later, so the stored positions are used without a shift.
    for (int i = 0; i < SSH1CipherCount; ++i) {
        if (!read("SSH1CipherPos%d", i, pos, MaxStoredPosition) || !read("SSH1CipherEnabled%d", i, on))
            return false;
        ssh1Ciphers.position[i] = static_cast<int32_t>(pos);
        ssh1Ciphers.enabled[i] = on != 0;
    }
    return true;
}

// Value names must match those ReadList builds, since the two are each other's inverse. Stops at
// the first write that fails.
template <int N> bool SSHOptions::WriteList(const char *prefix, const char *const *names, const List<N> &list)
{
    for (int i = 0; i < N; ++i) {
        const QString base = QString::fromLatin1(prefix) + "_" + QString::fromLatin1(names[i]);
        if (!store.WriteDWord(SSHRegistryKey, base + "_Enabled", list.enabled[i] ? 1 : 0) ||
            !store.WriteDWord(SSHRegistryKey, base + "_Position", static_cast<uint32_t>(list.position[i])))
            return false;
    }
    return true;
}

bool SSHOptions::WriteLists()
{
    return WriteList("SSH2Cipher", CipherNames2, ssh2Ciphers) && WriteList("SSH2Pubkey", PubkeyNames2, ssh2Pubkeys) &&
           WriteList("SSH2MAC", MACNames2, ssh2MACs) && WriteList("SSH1Cipher", CipherNames1, ssh1Ciphers);
}

bool SSHOptions::Save()
{
    // The four lists as one write of the store.
    bool ok = false;
    // Both results count: written is the store's own answer, while ok tells whether the steps
    // inside succeeded. ok starts as false, so a callback that did not run is reported as a
    // failure.
    const bool written = store.Apply([&] { ok = store.CreateKey(SSHRegistryKey) && WriteLists(); });
    return written && ok;
}
