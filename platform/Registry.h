// The per-user settings store that stands in for the Windows registry.
//
// Keys are paths separated by "\" ("Software\Velmora Works\Corvantel\SSH");
// key and value names compare without regard to case. Values are typed: a
// DWORD is never read back as a string. The store is one file per user in
// $XDG_CONFIG_HOME/Velmora Works/Corvantel/, mode 0600; every write re-reads
// the file under a lock, applies the change and renames a new file over the
// old one, so concurrent instances and crashes lose nothing.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace platform {

inline constexpr const char *ProductKey = "Software\\Velmora Works\\Corvantel";

enum class RegType { None, String, DWord, Binary };

class Registry {
public:
    // The current user's store.
    static Registry &CurrentUser();
    // A store in the given file (tests). An empty path is the current
    // user's store, found from $XDG_CONFIG_HOME at every call.
    explicit Registry(QString filePath);

    QString FilePath() const;

    bool KeyExists(const QString &key) const;
    // Creates the key and its parents; false when the store cannot be written.
    bool CreateKey(const QString &key);
    // Deletes the key with its subkeys and values.
    bool DeleteKey(const QString &key);
    // Names of the direct subkeys and of the values, as first written.
    QStringList SubKeys(const QString &key) const;
    QStringList ValueNames(const QString &key) const;

    RegType ValueType(const QString &key, const QString &name) const;
    // Empty optional when the key or value is missing or has another type.
    std::optional<QString> ReadString(const QString &key, const QString &name) const;
    std::optional<uint32_t> ReadDWord(const QString &key, const QString &name) const;
    std::optional<QByteArray> ReadBinary(const QString &key, const QString &name) const;

    // Each write creates the key when missing; false when the store cannot
    // be written (the stored state is then unchanged).
    bool WriteString(const QString &key, const QString &name, const QString &value);
    bool WriteDWord(const QString &key, const QString &name, uint32_t value);
    bool WriteBinary(const QString &key, const QString &name, const QByteArray &value);
    bool DeleteValue(const QString &key, const QString &name);

    // Runs `changes` as one write: every change it makes through this store
    // (also through a RegistryKey or RegistryIniFile on it) is applied under
    // one lock and lands together or not at all; reads inside see them.
    // The individual calls report success; Apply reports whether the store
    // was written. For many values at once (lists, histories).
    bool Apply(const std::function<void()> &changes);

    // A store file that is not one (empty, not JSON, or not of our format:
    // damaged or written by hand) reads as an empty store, and is moved
    // aside before anything is written to it, to the first free name of
    // "<file>.corrupt", "<file>.corrupt.1", ...; earlier copies are kept.
    // This moves such a file aside now, and returns the copies that this
    // process has moved aside (for any store) since the last call, so that
    // each is named to the user once.
    QStringList SetAsideDamaged();

private:
    QString file;
};

// The registry class of the class library: a current key opened below
// HKEY_CURRENT_USER, relative or absolute (leading "\") paths, typed reads
// that fail on a missing value.
class RegistryKey {
public:
    explicit RegistryKey(Registry &store = Registry::CurrentUser()) : store(store) {}

    // Opens the key (creating it when asked); false when missing and not
    // created. A path starting with "\" is absolute, else it is relative to
    // the current key.
    bool OpenKey(const QString &path, bool create);
    bool OpenKeyReadOnly(const QString &path) { return OpenKey(path, false); }
    void CloseKey() { current.clear(); open = false; }
    QString CurrentPath() const { return current; }

    bool ValueExists(const QString &name) const;
    std::optional<QString> ReadString(const QString &name) const;
    std::optional<uint32_t> ReadInteger(const QString &name) const;
    std::optional<QByteArray> ReadBinaryData(const QString &name) const;
    bool WriteString(const QString &name, const QString &value);
    bool WriteInteger(const QString &name, uint32_t value);
    bool WriteBinaryData(const QString &name, const QByteArray &value);
    bool DeleteValue(const QString &name);
    QStringList GetKeyNames() const;
    QStringList GetValueNames() const;

private:
    Registry &store;
    QString current;
    bool open = false;
};

// The INI-style view used by colour and keyboard schemes: a section is a
// subkey of the base key, a name is a value in it.
class RegistryIniFile {
public:
    explicit RegistryIniFile(QString baseKey, Registry &store = Registry::CurrentUser())
        : base(std::move(baseKey)), store(store) {}

    QString ReadString(const QString &section, const QString &name, const QString &fallback) const;
    int32_t ReadInteger(const QString &section, const QString &name, int32_t fallback) const;
    bool ReadBool(const QString &section, const QString &name, bool fallback) const;
    bool WriteString(const QString &section, const QString &name, const QString &value);
    bool WriteInteger(const QString &section, const QString &name, int32_t value);
    bool WriteBool(const QString &section, const QString &name, bool value);
    QStringList ReadSections() const;
    QStringList ReadSection(const QString &section) const; // value names
    bool SectionExists(const QString &section) const;
    // A count read from the settings is believed only as far as its entries
    // exist: how many of the sections prefix + n + suffix, for n = first,
    // first + 1, ..., exist one after the other, at most `claimed`.
    int32_t ExistingSections(const QString &prefix, int32_t first, int32_t claimed,
                             const QString &suffix = QString()) const;
    bool EraseSection(const QString &section);
    bool DeleteKey(const QString &section, const QString &name);

private:
    QString base;
    Registry &store;
};

} // namespace platform
