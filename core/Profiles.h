// The profiles file: the whole profile tree in one encrypted, versioned file
// ("profiles.cvt"). Every caller loads a tree of its own and owns it; whoever
// changes profiles writes the whole tree back.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

struct _conprofile;
struct CFILE;
class Interactor;

inline constexpr uint8_t ProfilesFileVersion = 39;
inline constexpr uint32_t MaxProfileStringCount = 4095; // characters with the NUL

// Files before version 26 name key files instead of key pair ids; the key
// pair list turns a file into an id. The key pair list registers itself here;
// without it such names are dropped (the ids stay 0).
class KeypairImporter {
public:
    virtual ~KeypairImporter() = default;
    // Adds (or finds) the key pair of the files; 0 or a negative error. The
    // ids of the SSH-2 and SSH-1 key found go to ssh2Id and ssh1Id (0: none).
    virtual int AddKeypair(Interactor *interactor, const QString &path, const QString &pubpath, bool ssh2File,
                           bool ssh1File, uint32_t &ssh2Id, uint32_t &ssh1Id) = 0;
};
void SetKeypairImporter(KeypairImporter *importer); // not owned; null removes it

// The pass phrase used whenever the user has set no profiles password: the
// string value "DefaultProfilesPassphrase" under the program's registry key,
// else the value the program ships with.
QString DefaultProfilesPassphrase();

// Where a save writes the file, and where a load reads it (the same file, or
// one left beside the program until the first save).
QString ProfilesFilePath();
QString ProfilesReadPath();

// The tree stored in the file (its root), owned by the caller; a new tree of
// only "Default" when there is no file; null when the file cannot be opened
// with a given pass phrase, the user gives up the profiles password, or the
// file cannot be read (the user has then been told, and the file is kept).
_conprofile *LoadProfiles(Interactor *interactor, const QString &passphrase = QString());
// The same for the program's start-up, which closes when no tree loads: a
// file that cannot be read is reported as the reason the program closes.
_conprofile *LoadProfilesAtStartup(Interactor *interactor);

// Writes the tree. The top call passes the root as both root and list, no
// stream and no last-branch flag. True when the file was replaced; on a
// failure the old file is untouched and the user has been told.
bool SaveProfiles(Interactor *interactor, _conprofile *root, _conprofile *list, CFILE *stream = nullptr,
                  const QString &passphrase = QString(), bool lastBranch = false);

void SetProfilesPassword(const QString &passphrase);
void FreeProfilesPassword();
// The current profiles pass phrase (null while unset).
QString ProfilesPassword();

// The profiles lock beside the file: one instance at a time saves, or
// loads, changes and saves. Within this process it nests, so a save made
// while it is held takes no second lock. Waits, then asks the user to retry;
// Locked() is false when the user gave up (and has been told).
class ProfilesLock {
public:
    explicit ProfilesLock(Interactor *interactor);
    ~ProfilesLock();
    ProfilesLock(const ProfilesLock &) = delete;
    ProfilesLock &operator=(const ProfilesLock &) = delete;
    bool Locked() const { return locked; }

private:
    bool locked = false;
};

// What tells one stored file from another: every save writes a new file and
// renames it into place.
struct ProfilesFileState {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0; // nanoseconds
    bool operator==(const ProfilesFileState &) const = default;
};
ProfilesFileState CurrentProfilesFileState();
// The file as this process's last successful save left it, and how many
// saves have succeeded.
ProfilesFileState LastSavedProfilesFileState();
uint64_t ProfilesSaveCount();

// Loads the stored tree, hands the profile with the id and creation time to
// `change` and saves, all under the profiles lock. Another profile that got
// the same id (two instances can hand one out) is never changed. False when
// nothing was saved.
bool UpdateStoredProfile(Interactor *interactor, uint32_t id, uint32_t created,
                         const std::function<void(_conprofile *)> &change);

// Tells the user and ends the process (exit code 0).
[[noreturn]] void ProfileSaveFailed(Interactor *interactor, const QString &code1, const QString &code2);

// The profile's pre-order index within the tree below root (root = start);
// -1 when it is not in the tree.
int ProfileIndex(const _conprofile *root, const _conprofile *profile, int start = 0);

// The time stamp of the file: the one read from it, carried over by every
// save; the program's start time until a file with one is read.
uint32_t ProfilesTimeStamp();

// The plaintext of a profiles file turned into a tree (the loader's core,
// also fed random input by the fuzzer). On success `root` owns the tree.
enum class ProfilesParseResult { Ok, Damaged, NewerVersion };
struct ProfilesParse {
    _conprofile *root = nullptr;
    int version = 0;
    bool hasTimeStamp = false;
    uint32_t timeStamp = 0;
    bool hasNextId = false;
    uint32_t nextId = 0;
    QString reason; // why the content was refused
};
ProfilesParseResult ParseProfilesContent(const QByteArray &content, Interactor *interactor, ProfilesParse &out);
