// Random bytes as the output of a file manager command: the current-folder
// line (pwd), then ls -laF or dir /-c. The first byte picks the server type,
// the state the output starts in, the flags and the profile's encoding; the
// second the piece size the bytes arrive in. Whatever arrives, every entry
// must be whole and the buffer bounded.
#include "core/Profile.h"
#include "scp/Scpremote.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t mode = data[0];
    const size_t piece = size_t(data[1] % 64) + 1;
    data += 2;
    size -= 2;
    _conprofile *profile = NewProfile(false);
    if (mode & 0x10)
        profile->flags |= ProfileFlag::UTF8;
    else
        profile->flags &= ~ProfileFlag::UTF8;
    SCPListingParser parser(profile);
    parser.serverType = (mode & 1) ? SCPServer::Windows : SCPServer::Unix;
    parser.today = [] { return QDate(2026, 1, 15); };
    const int32_t states[] = {SCPParseState::CurrentDirectory, SCPParseState::UnixListing,
                              SCPParseState::WindowsListing, SCPParseState::Ignore};
    parser.Begin(states[(mode >> 1) & 3], mode & 0x20, mode & 0x40);
    parser.listingStarted = mode & 0x80;
    for (size_t at = 0; at < size; at += piece) {
        parser.Feed(data + at, std::min(piece, size - at));
        for (const scpfileentry &entry : parser.added)
            if (entry.remotename.isEmpty() || entry.remotename == QLatin1String(".") ||
                entry.remotename == QLatin1String(".."))
                std::abort();
        parser.added.clear();
        parser.parseErrors.clear();
    }
    FreeProfiles(profile);
    return 0;
}
