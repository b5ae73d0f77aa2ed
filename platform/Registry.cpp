/*
 * Keeps a tree of keys with typed values in one JSON file and offers it by full key path, relative
 * to an opened key, or as sections below a base key. Reads take a copy from Snapshot, which parses
 * the file again only when its identity changed. Writes pass a callback to Modify, which locks,
 * gets the current contents, applies the change and renames a complete new file into place. Both
 * share a cache of parsed contents guarded by cacheMutex. Inside Registry::Apply, the thread's
 * calls on that store work on one copy in memory, which is written once at the end.
 */
#include "platform/Registry.h"

#include "platform/ConfigDir.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// One typed value. `type` tells which of text, dword and binary counts; the other two keep their
// defaults.
struct Value {
    QString name;
    RegType type = RegType::None;
    QString text;
    uint32_t dword = 0;
    QByteArray binary;
};

// One key with its own values. Parents and children are separate entries, tied together by their
// paths alone.
struct Key {
    QString path; // as first written
    std::vector<Value> values;
};

// The whole store as a flat list in order of creation. Serialize and Parse keep that order.
struct Data {
    std::vector<Key> keys;
};

// "\a\\b\" -> "a\b": the store keeps key paths without empty parts.
QString Normalize(const QString &key)
{
    // A path of backslashes only comes out empty, and the empty path stands for the root.
    return key.split(u'\\', Qt::SkipEmptyParts).join(u'\\');
}

bool SameName(const QString &a, const QString &b)
{
    // Qt's case-insensitive comparison folds one character to one, so
    // names of different lengths never match.
    return a.size() == b.size() && a.compare(b, Qt::CaseInsensitive) == 0;
}

// Expects a normalized path. The pointer goes into data.keys, so adding or erasing a key makes it
// invalid.
Key *FindKey(Data &data, const QString &path)
{
    for (Key &k : data.keys)
        if (SameName(k.path, path))
            return &k;
    return nullptr;
}

const Key *FindKey(const Data &data, const QString &path)
{
    // The cast is sound because the other overload changes nothing, and the result is const again.
    return FindKey(const_cast<Data &>(data), path);
}

// Takes a null key so that it can be chained onto FindKey: a missing key then reads as a missing
// value.
Value *FindValue(Key *key, const QString &name)
{
    if (!key)
        return nullptr;
    for (Value &v : key->values)
        if (SameName(v.name, name))
            return &v;
    return nullptr;
}

// Finds the key or adds it with each missing parent. The reference returned holds only until the
// next key is added or erased.
Key &CreateKeyIn(Data &data, const QString &path)
{
    const QStringList parts = path.split(u'\\', Qt::SkipEmptyParts);
    QString current;
    // The root is an entry of its own, so it can hold values too. For an empty path the loop below
    // does not run and the root is returned.
    Key *key = FindKey(data, QString());
    if (!key) {
        data.keys.push_back(Key{});
        key = &data.keys.back();
    }
    for (const QString &part : parts) {
        current = current.isEmpty() ? part : current + u'\\' + part;
        // Looked up anew for each part, since a push_back may move the array and leave the earlier
        // pointer dangling.
        key = FindKey(data, current);
        if (!key) {
            // Keep the case of the parents as they were first written.
            data.keys.push_back(Key{current, {}});
            key = &data.keys.back();
        } else {
            // Go on with the stored spelling: with "Soft" present, creating "SOFT\App" adds
            // "Soft\App".
            current = key->path;
        }
    }
    return *key;
}

// True for descendants at any depth, but not for the key itself.
bool IsBelow(const QString &path, const QString &parent)
{
    if (parent.isEmpty())
        return !path.isEmpty();
    // The backslash test keeps siblings apart: "Soft\App" has one at index 4 and is below "Soft",
    // while "Software" has a "w" there and is not.
    return path.size() > parent.size() && path.at(parent.size()) == u'\\' &&
           SameName(path.left(parent.size()), parent);
}

// These words are part of the file format: Parse compares against the same ones and drops a value
// whose type it does not know.
const char *TypeName(RegType t)
{
    switch (t) {
    case RegType::String: return "string";
    case RegType::DWord: return "dword";
    case RegType::Binary: return "binary";
    case RegType::None: break;
    }
    return "none";
}

QByteArray Serialize(const Data &data)
{
    QJsonArray keys;
    for (const Key &k : data.keys) {
        QJsonArray values;
        for (const Value &v : k.values) {
            QJsonObject o;
            o.insert(QStringLiteral("name"), v.name);
            o.insert(QStringLiteral("type"), QString::fromLatin1(TypeName(v.type)));
            switch (v.type) {
            case RegType::String: o.insert(QStringLiteral("data"), v.text); break;
            // A JSON number is a double here, which holds every 32-bit integer exactly.
            case RegType::DWord: o.insert(QStringLiteral("data"), double(v.dword)); break;
            case RegType::Binary:
                // JSON strings hold text, so raw bytes go in as base64.
                o.insert(QStringLiteral("data"), QString::fromLatin1(v.binary.toBase64()));
                break;
            case RegType::None: break;
            }
            values.append(o);
        }
        QJsonObject key;
        key.insert(QStringLiteral("path"), k.path);
        key.insert(QStringLiteral("values"), values);
        keys.append(key);
    }
    QJsonObject root;
    root.insert(QStringLiteral("format"), 1);
    root.insert(QStringLiteral("keys"), keys);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Fails only when the file as a whole is unusable: broken JSON, no object at the top, or a format
// other than 1. A missing "keys" array gives an empty store.
bool Parse(const QByteArray &bytes, Data &data)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject root = doc.object();
    if (root.value(QStringLiteral("format")).toInt() != 1)
        return false;
    data.keys.clear();
    // Finds an earlier key of the same path without scanning the list. It holds indexes, not
    // pointers, because data.keys moves as it grows.
    QHash<QString, size_t> keyIndex; // case-folded path -> index
    for (const QJsonValue &kv : root.value(QStringLiteral("keys")).toArray()) {
        const QJsonObject ko = kv.toObject();
        Key key{Normalize(ko.value(QStringLiteral("path")).toString()), {}};
        QSet<QString> seen;
        for (const QJsonValue &vv : ko.value(QStringLiteral("values")).toArray()) {
            const QJsonObject vo = vv.toObject();
            Value v;
            v.name = vo.value(QStringLiteral("name")).toString();
            const QString type = vo.value(QStringLiteral("type")).toString();
            const QJsonValue d = vo.value(QStringLiteral("data"));
            // A value that cannot be what its type says (a number out of
            // range, an unknown type) is left out on its own: it reads as
            // missing, so its reader takes the default, and the rest of the
            // file stands.
            if (type == QLatin1String("string")) {
                v.type = RegType::String;
                v.text = d.toString();
            } else if (type == QLatin1String("dword")) {
                v.type = RegType::DWord;
                // The default of -1 makes missing or non-numeric data fail the range test.
                const double n = d.toDouble(-1);
                // 4294967295 is the largest uint32_t and passes; 4294967296 is left out. Without
                // the test the cast below would be undefined for such numbers.
                if (!(n >= 0 && n <= 4294967295.0))
                    continue;
                v.dword = uint32_t(n);
            } else if (type == QLatin1String("binary")) {
                v.type = RegType::Binary;
                v.binary = QByteArray::fromBase64(d.toString().toLatin1());
            } else {
                continue;
            }
            // The first usable value of a name wins. One skipped above has not claimed its name:
            // after a dword "N" of 5000000000, a second "N" of 3 is the one kept.
            if (!seen.contains(v.name.toCaseFolded())) {
                seen.insert(v.name.toCaseFolded());
                key.values.push_back(std::move(v));
            }
        }
        // Keys are unique in files we write; a hand-edited duplicate adds
        // only values the first one lacks.
        const QString folded = key.path.toCaseFolded();
        if (auto it = keyIndex.find(folded); it != keyIndex.end()) {
            Key &existing = data.keys[*it];
            for (Value &v : key.values)
                if (!FindValue(&existing, v.name))
                    existing.values.push_back(std::move(v));
        } else {
            // The size before the push_back is the index the new key will get.
            keyIndex.insert(folded, data.keys.size());
            data.keys.push_back(std::move(key));
        }
    }
    return true;
}

// Modify starts from Missing and Ok alike, refuses to write over Unreadable, and moves a Corrupt
// file aside first.
enum class FileState { Missing, Ok, Unreadable, Corrupt };

// Tells whether a file is still the one that was parsed. A rename brings another inode, and an
// edit in place shows in size or mtime. The default size of -1 matches no real file.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const Identity &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Identity IdentityOf(const struct stat &st)
{
    return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// Reads the whole file through one descriptor, so that what is parsed is
// exactly the file whose identity is returned (writers replace it by rename).
FileState ReadFile(const QString &path, Data &data, Identity &identity)
{
    // Cleared first, so that a missing file leaves the caller with an empty store to start from.
    data.keys.clear();
    const QByteArray native = QFile::encodeName(path);
    const int fd = open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? FileState::Missing : FileState::Unreadable;
    struct stat st{};
    // Taken before the read: if the file is edited in place meanwhile, the identity returned is
    // the older one, and a later comparison calls for a new parse.
    if (fstat(fd, &st) != 0) {
        close(fd);
        return FileState::Unreadable;
    }
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        // A read may deliver less than asked for, so only 0 marks the end of the file. EINTR means
        // a signal came first, and the read is repeated.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return FileState::Unreadable;
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    close(fd);
    identity = IdentityOf(st);
    // Every store written holds at least its format: an empty file is one
    // that lost its content (a full disk, a crash of an editor), not an
    // empty store.
    return Parse(bytes, data) ? FileState::Ok : FileState::Corrupt;
}

// Contents together with the identity of the file they came from. The two are replaced as a pair.
struct CacheEntry {
    Identity identity;
    Data data;
};

// Guards the cache and setAside between threads; writers are kept apart by the lock file. Modify
// takes the file lock first and this one for short spans inside it. SetAside locks it too, so it
// must not be held when calling that.
std::mutex cacheMutex;
std::map<QString, CacheEntry> cache;
// Copies of damaged stores moved aside by this process and not yet handed
// to SetAsideDamaged's callers (guarded by cacheMutex).
QStringList setAside;

// Moves a store that is not ours to read out of the way, to the first free
// name of "<file>.corrupt", "<file>.corrupt.1", ...: an earlier copy is never
// replaced. The name taken, or empty when it could not be moved.
QString SetAside(const QString &path)
{
    const QByteArray from = QFile::encodeName(path);
    // The last name tried is ".corrupt.9999"; if that is taken as well, the store stays where it
    // is.
    for (int i = 0; i < 10000; ++i) {
        const QString copy = path + QStringLiteral(".corrupt") + (i ? QStringLiteral(".%1").arg(i) : QString());
        const QByteArray to = QFile::encodeName(copy);
        // Checks for the name and takes it in one step, so a file that appears in between is not
        // replaced.
        int result = renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: a new link fails
            // on an existing name just the same.
            result = link(from.constData(), to.constData());
            // After the link the file has both names, and removing the old one completes the move.
            // If that fails, the new name is withdrawn and the store is where it was.
            if (result == 0 && unlink(from.constData()) != 0) {
                unlink(to.constData());
                return QString();
            }
        }
        if (result == 0) {
            std::lock_guard<std::mutex> lock(cacheMutex);
            setAside.append(copy);
            return copy;
        }
        // Only a name already taken is worth another try; other errors end the search.
        if (errno != EEXIST)
            return QString();
    }
    return QString();
}

// While Registry::Apply runs on a thread, the writes it makes to its store
// go to the contents read under Apply's lock, and reads see them.
struct Batch {
    QString path;
    // Points to the local contents in Modify, so it is valid only while Apply's callback runs.
    Data *data = nullptr;
};
// One per thread: other threads go on reading the file as last written, and their writes wait for
// the lock.
thread_local Batch batch;

// The current contents for a reader; a missing or unreadable file reads as
// an empty store.
Data Snapshot(const QString &path)
{
    // The path is compared because a batch covers one store; calls on another one go to its own
    // file.
    if (batch.data && batch.path == path)
        return *batch.data;
    const QByteArray native = QFile::encodeName(path);
    struct stat st{};
    // Held from the stat to the update of the cache, so that a slower thread cannot put older
    // contents over newer ones.
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (stat(native.constData(), &st) != 0) {
        cache.erase(path);
        return Data{};
    }
    auto it = cache.find(path);
    if (it != cache.end() && it->second.identity == IdentityOf(st))
        return it->second.data;
    Data data;
    Identity identity;
    // A damaged file reads as empty but is left in place; only Modify moves it. Nothing is cached,
    // so the next read tries again.
    if (ReadFile(path, data, identity) != FileState::Ok)
        return Data{};
    cache[path] = CacheEntry{identity, data};
    return data;
}

// Repeats short writes: if 60 of 100 bytes are taken, the next round offers the other 40. A result
// of 0 counts as failure, which rules out an endless loop.
bool WriteAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// What a callback reports to Modify. Applied has the contents written; None and Refused both leave
// the store unwritten, but None counts as success and Refused as failure.
enum class Change { None, Applied, Refused };

// One write: under the store's lock, re-read the file, apply the change and
// put a complete new file in place of the old one, so that a crash at any
// point leaves either the old or the new state and a concurrent writer's
// change is never overwritten by a stale copy.
bool Modify(const QString &path, const std::function<Change(Data &)> &apply)
{
    // The batch already holds the file lock. Locking again through a second descriptor would wait
    // for this very thread for ever. True here means that the change was taken into the batch, not
    // that it is on disk.
    if (batch.data && batch.path == path)
        return apply(*batch.data) != Change::Refused;
    const int slash = path.lastIndexOf(u'/');
    if (slash > 0 && !EnsureDir(path.left(slash)))
        return false;
    // The lock needs a file of its own. The store is replaced by rename, so a lock on it would
    // stay with the old file while the next writer locks the new one.
    const QByteArray lockName = QFile::encodeName(path + QStringLiteral(".lock"));
    const int lockFd = open(lockName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return false;
    while (flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lockFd);
            return false;
        }
    }
    // From here on each return must go through this, or the descriptor stays open and other
    // writers stay blocked.
    auto unlockAndReturn = [lockFd](bool result) {
        close(lockFd); // drops the lock
        return result;
    };

    Data data;
    Identity identity;
    bool cached = false;
    {
        // Unchanged since we last read or wrote it: no need to parse again.
        struct stat st{};
        std::lock_guard<std::mutex> lock(cacheMutex);
        auto it = cache.find(path);
        if (it != cache.end() && stat(QFile::encodeName(path).constData(), &st) == 0 &&
            it->second.identity == IdentityOf(st)) {
            data = it->second.data;
            cached = true;
        }
    }
    switch (cached ? FileState::Ok : ReadFile(path, data, identity)) {
    case FileState::Missing:
    case FileState::Ok:
        break;
    // The file exists but its contents are unknown; going on would replace them with a nearly
    // empty store.
    case FileState::Unreadable:
        return unlockAndReturn(false);
    case FileState::Corrupt:
        // Not written by us (our writes are whole-file renames): keep it for
        // the user beside the store and start afresh.
        if (SetAside(path).isEmpty())
            return unlockAndReturn(false);
        data = Data{};
        break;
    }

    const Change change = apply(data);
    // No write: None returns true, Refused returns false.
    if (change != Change::Applied)
        return unlockAndReturn(change == Change::None);

    const QByteArray bytes = Serialize(data);
    const QByteArray target = QFile::encodeName(path);
    // The fixed name is enough because the lock admits one writer at a time. It lies in the
    // store's own folder, since a rename is atomic only within one file system.
    const QByteArray temp = QFile::encodeName(path + QStringLiteral(".new"));
    const int fd = open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return unlockAndReturn(false);
    // The mode given to open counts only for a newly created file, so fchmod also covers one left
    // by a crash. The fsync must come before the rename, or a power loss could leave the new name
    // on incomplete data.
    const bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, bytes) && fsync(fd) == 0;
    // close stands first so that it runs even when writing failed; its own error counts as a
    // failed write.
    if (close(fd) != 0 || !written) {
        unlink(temp.constData());
        return unlockAndReturn(false);
    }
    if (rename(temp.constData(), target.constData()) != 0) {
        unlink(temp.constData());
        return unlockAndReturn(false);
    }
    if (slash > 0) {
        const QByteArray dir = QFile::encodeName(path.left(slash));
        // Syncing the folder makes the rename itself last through a power loss. A failure is
        // ignored, as the new file is already in place.
        const int dirFd = open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            fsync(dirFd);
            close(dirFd);
        }
    }
    {
        struct stat st{};
        // Remember what was just written under its new identity, so that the next read need not
        // parse it. Without an identity the old entry has to go.
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (stat(target.constData(), &st) == 0)
            cache[path] = CacheEntry{IdentityOf(st), data};
        else
            cache.erase(path);
    }
    return unlockAndReturn(true);
}

// Creates the key and its parents when needed. An existing value may change its type but keeps the
// spelling of its name. The same value written again still counts as Applied and rewrites the
// file.
Change SetValue(Data &data, const QString &key, const QString &name, Value value)
{
    Key &k = CreateKeyIn(data, Normalize(key));
    if (Value *v = FindValue(&k, name)) {
        value.name = v->name;
        *v = std::move(value);
    } else {
        value.name = name;
        k.values.push_back(std::move(value));
    }
    return Change::Applied;
}

} // namespace

Registry::Registry(QString filePath) : file(std::move(filePath)) {}

// Runs `changes` inside one Modify: many writes then cost one lock and one new file, and a crash
// leaves either all or none of them.
bool Registry::Apply(const std::function<void()> &changes)
{
    const QString path = FilePath();
    if (batch.data)
        return false; // one batch at a time
    return Modify(path, [&](Data &data) {
        // Clears the batch on leaving the callback, so that its pointer does not outlive the
        // contents in Modify.
        struct Scope {
            Scope(const QString &path, Data &data) { batch = Batch{path, &data}; }
            ~Scope() { batch = Batch{}; }
        } scope(path, data);
        changes();
        // Reported whatever the inner writes returned: the contents are written even if one of
        // them was refused.
        return Change::Applied;
    });
}

QStringList Registry::SetAsideDamaged()
{
    // A change of None makes Modify read the store, and move it aside if damaged, without writing
    // a new one.
    Modify(FilePath(), [](Data &) { return Change::None; });
    std::lock_guard<std::mutex> lock(cacheMutex);
    QStringList names;
    // The swap hands out each name once. The list is shared by all stores of the process, so it
    // may name copies of another store.
    names.swap(setAside);
    return names;
}

Registry &Registry::CurrentUser()
{
    static Registry store{QString()};
    return store;
}

QString Registry::FilePath() const
{
    // A store made without a path uses the default file, worked out at each call.
    if (!file.isEmpty())
        return file;
    return ConfigDir() + QStringLiteral("/registry.json");
}

bool Registry::KeyExists(const QString &key) const
{
    const Data data = Snapshot(FilePath());
    const QString path = Normalize(key);
    // The root exists even when there is no file yet.
    return path.isEmpty() || FindKey(data, path) != nullptr;
}

// An existing key is a success and causes no write; missing parents are created as well.
bool Registry::CreateKey(const QString &key)
{
    const QString path = Normalize(key);
    return Modify(FilePath(), [&](Data &data) {
        if (FindKey(data, path))
            return Change::None;
        CreateKeyIn(data, path);
        return Change::Applied;
    });
}

// Removes the key with everything below it. False when there is no such key, and the file is then
// not rewritten.
bool Registry::DeleteKey(const QString &key)
{
    const QString path = Normalize(key);
    // The root is refused, since every key lies below it and the whole store would go.
    if (path.isEmpty())
        return false;
    bool found = false;
    const bool ok = Modify(FilePath(), [&](Data &data) {
        const auto before = data.keys.size();
        std::erase_if(data.keys, [&](const Key &k) { return SameName(k.path, path) || IsBelow(k.path, path); });
        found = data.keys.size() != before;
        return found ? Change::Applied : Change::Refused;
    });
    return ok && found;
}

// Lists direct children in order of first appearance. They are taken from the paths of all
// descendants, so a child shows up even if only a deeper key is stored.
QStringList Registry::SubKeys(const QString &key) const
{
    const Data data = Snapshot(FilePath());
    const QString path = Normalize(key);
    QStringList names;
    for (const Key &k : data.keys) {
        if (!IsBelow(k.path, path))
            continue;
        // For the key "A" and the entry "A\B\C", the rest is "B\C" and the child "B".
        const QString rest = path.isEmpty() ? k.path : k.path.mid(path.size() + 1);
        const QString child = rest.section(u'\\', 0, 0);
        if (!names.contains(child, Qt::CaseInsensitive))
            names.append(child);
    }
    return names;
}

QStringList Registry::ValueNames(const QString &key) const
{
    const Data data = Snapshot(FilePath());
    QStringList names;
    if (const Key *k = FindKey(data, Normalize(key)))
        for (const Value &v : k->values)
            names.append(v.name);
    return names;
}

RegType Registry::ValueType(const QString &key, const QString &name) const
{
    Data data = Snapshot(FilePath());
    // The pointer leads into the local copy `data`, which therefore has to live until the result
    // is taken.
    const Value *v = FindValue(FindKey(data, Normalize(key)), name);
    return v ? v->type : RegType::None;
}

// Nothing is converted: a value of another type gives nullopt, just like a missing one.
std::optional<QString> Registry::ReadString(const QString &key, const QString &name) const
{
    Data data = Snapshot(FilePath());
    const Value *v = FindValue(FindKey(data, Normalize(key)), name);
    if (!v || v->type != RegType::String)
        return std::nullopt;
    return v->text;
}

std::optional<uint32_t> Registry::ReadDWord(const QString &key, const QString &name) const
{
    Data data = Snapshot(FilePath());
    const Value *v = FindValue(FindKey(data, Normalize(key)), name);
    if (!v || v->type != RegType::DWord)
        return std::nullopt;
    return v->dword;
}

std::optional<QByteArray> Registry::ReadBinary(const QString &key, const QString &name) const
{
    Data data = Snapshot(FilePath());
    const Value *v = FindValue(FindKey(data, Normalize(key)), name);
    if (!v || v->type != RegType::Binary)
        return std::nullopt;
    return v->binary;
}

bool Registry::WriteString(const QString &key, const QString &name, const QString &value)
{
    return Modify(FilePath(), [&](Data &data) {
        Value v;
        v.type = RegType::String;
        // A null string is stored as an empty one: the value exists, and ReadString gives empty
        // text, not nullopt.
        v.text = value.isNull() ? QStringLiteral("") : value;
        return SetValue(data, key, name, std::move(v));
    });
}

bool Registry::WriteDWord(const QString &key, const QString &name, uint32_t value)
{
    return Modify(FilePath(), [&](Data &data) {
        Value v;
        v.type = RegType::DWord;
        v.dword = value;
        return SetValue(data, key, name, std::move(v));
    });
}

bool Registry::WriteBinary(const QString &key, const QString &name, const QByteArray &value)
{
    return Modify(FilePath(), [&](Data &data) {
        Value v;
        v.type = RegType::Binary;
        v.binary = value;
        return SetValue(data, key, name, std::move(v));
    });
}

// False when the key or the value is missing, without a write. The key stays even when its last
// value goes.
bool Registry::DeleteValue(const QString &key, const QString &name)
{
    bool found = false;
    const bool ok = Modify(FilePath(), [&](Data &data) {
        Key *k = FindKey(data, Normalize(key));
        if (!k)
            return Change::Refused;
        const auto before = k->values.size();
        std::erase_if(k->values, [&](const Value &v) { return SameName(v.name, name); });
        found = k->values.size() != before;
        return found ? Change::Applied : Change::Refused;
    });
    return ok && found;
}

// RegistryKey

namespace {

// A leading backslash makes the path absolute: from "A\B", the path "C" gives "A\B\C" and "\C"
// gives "C".
QString Resolve(const QString &current, const QString &path)
{
    if (path.startsWith(u'\\'))
        return Normalize(path);
    if (current.isEmpty())
        return Normalize(path);
    return Normalize(current + u'\\' + path);
}

} // namespace

// Once a key is open, the path is relative to it: opening "A" and then "B" leads to "A\B". On
// failure the current key stays as it was.
bool RegistryKey::OpenKey(const QString &path, bool create)
{
    const QString target = Resolve(open ? current : QString(), path);
    if (!store.KeyExists(target)) {
        if (!create || !store.CreateKey(target))
            return false;
    }
    current = target;
    open = true;
    return true;
}

bool RegistryKey::ValueExists(const QString &name) const
{
    return store.ValueType(current, name) != RegType::None;
}

std::optional<QString> RegistryKey::ReadString(const QString &name) const
{
    return store.ReadString(current, name);
}

// Reads dwords only; numbers held as text are accepted by RegistryIniFile::ReadInteger, not here.
std::optional<uint32_t> RegistryKey::ReadInteger(const QString &name) const
{
    return store.ReadDWord(current, name);
}

std::optional<QByteArray> RegistryKey::ReadBinaryData(const QString &name) const
{
    return store.ReadBinary(current, name);
}

// Goes by path, not by a handle: if the key was deleted after OpenKey, the write creates it again.
bool RegistryKey::WriteString(const QString &name, const QString &value)
{
    return store.WriteString(current, name, value);
}

bool RegistryKey::WriteInteger(const QString &name, uint32_t value)
{
    return store.WriteDWord(current, name, value);
}

bool RegistryKey::WriteBinaryData(const QString &name, const QByteArray &value)
{
    return store.WriteBinary(current, name, value);
}

bool RegistryKey::DeleteValue(const QString &name)
{
    return store.DeleteValue(current, name);
}

QStringList RegistryKey::GetKeyNames() const
{
    return store.SubKeys(current);
}

QStringList RegistryKey::GetValueNames() const
{
    return store.ValueNames(current);
}

// RegistryIniFile

namespace {

// Surplus backslashes are removed later by Normalize, so an empty section means the base key
// itself, and a backslash inside the name leads to a deeper key.
QString SectionKey(const QString &base, const QString &section)
{
    return base + u'\\' + section;
}

} // namespace

// The fallback also stands in for a value of another type.
QString RegistryIniFile::ReadString(const QString &section, const QString &name, const QString &fallback) const
{
    return store.ReadString(SectionKey(base, section), name).value_or(fallback);
}

int32_t RegistryIniFile::ReadInteger(const QString &section, const QString &name, int32_t fallback) const
{
    const QString key = SectionKey(base, section);
    // WriteInteger stores negative numbers as their unsigned bit pattern: -1 is kept as 4294967295
    // and this cast turns it back.
    if (auto d = store.ReadDWord(key, name))
        return int32_t(*d);
    // Hand-edited sections may hold numbers as text.
    if (auto s = store.ReadString(key, name)) {
        bool ok = false;
        // Base 0 goes by the prefix: "0x1F" is 31 and "010" is octal 8. Text that is no number or
        // does not fit gives the fallback.
        const int32_t n = s->trimmed().toInt(&ok, 0);
        return ok ? n : fallback;
    }
    return fallback;
}

// Any number but 0 is true. Text such as "true" is not a number and gives the fallback.
bool RegistryIniFile::ReadBool(const QString &section, const QString &name, bool fallback) const
{
    return ReadInteger(section, name, fallback ? 1 : 0) != 0;
}

bool RegistryIniFile::WriteString(const QString &section, const QString &name, const QString &value)
{
    return store.WriteString(SectionKey(base, section), name, value);
}

bool RegistryIniFile::WriteInteger(const QString &section, const QString &name, int32_t value)
{
    return store.WriteDWord(SectionKey(base, section), name, uint32_t(value));
}

bool RegistryIniFile::WriteBool(const QString &section, const QString &name, bool value)
{
    return WriteInteger(section, name, value ? 1 : 0);
}

QStringList RegistryIniFile::ReadSections() const
{
    return store.SubKeys(base);
}

QStringList RegistryIniFile::ReadSection(const QString &section) const
{
    return store.ValueNames(SectionKey(base, section));
}

bool RegistryIniFile::SectionExists(const QString &section) const
{
    return store.KeyExists(SectionKey(base, section));
}

// Counts numbered sections without a gap from `first` on, at most `claimed`. With prefix "Item",
// first 1, claimed 5 and Item1, Item2 and Item4 present, the result is 2.
int32_t RegistryIniFile::ExistingSections(const QString &prefix, int32_t first, int32_t claimed,
                                          const QString &suffix) const
{
    if (claimed <= 0)
        return 0;
    // Collected once, so that the store is not copied again for each number.
    QSet<QString> present;
    for (const QString &name : ReadSections())
        present.insert(name.toCaseFolded());
    int32_t n = 0;
    // The sum is checked in 64 bits before `first + n` is formed in 32, where it could overflow.
    while (n < claimed && int64_t(first) + n <= INT32_MAX &&
           present.contains((prefix + QString::number(first + n) + suffix).toCaseFolded()))
        ++n;
    return n;
}

// Takes the keys below the section along with it.
bool RegistryIniFile::EraseSection(const QString &section)
{
    return store.DeleteKey(SectionKey(base, section));
}

// Removes one value of the section; the section's key stays.
bool RegistryIniFile::DeleteKey(const QString &section, const QString &name)
{
    return store.DeleteValue(SectionKey(base, section), name);
}

} // namespace platform
