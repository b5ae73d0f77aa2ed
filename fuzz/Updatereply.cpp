// Random bytes as an update server's or a proxy's reply, delivered in reads
// of random sizes: the first byte seeds the read sizes. Whatever comes, the
// reader stays within its cap and the offer is read inside the reply.
#include "core/Updatecheck.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    Updatecheck::ReplyReader reader;
    size_t at = 1;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        const size_t piece = 1 + (seed >> 16) % 700;
        const size_t count = piece < size - at ? piece : size - at;
        const auto state = reader.Add(QByteArray(reinterpret_cast<const char *>(data + at), int(count)));
        at += count;
        if (state == Updatecheck::ReplyReader::State::Complete) {
            const Updatecheck::Offer offer = Updatecheck::ParseUpdateReply(reader.Reply());
            Updatecheck::IsNewer(offer.newVersion, seed);
            Updatecheck::ApproxTime(offer.sizeText);
            Updatecheck::MayOpen(offer.downloadAddress, QStringLiteral("https://www.velmoraworks.com/"));
            break;
        }
        if (state != Updatecheck::ReplyReader::State::More)
            break;
    }
    return 0;
}
