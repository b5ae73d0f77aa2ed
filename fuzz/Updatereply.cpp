// Random bytes as a server's reply, delivered in reads of random sizes: the
// first byte seeds the read sizes, and its top bit picks the server.
//   clear: the update server's or a proxy's reply: whatever comes, the
//          reader stays within its cap and the offer is read inside it;
//   set:   the crash-report server's answer to a posted report: the reply
//          kept stays within its cap and is acknowledged exactly when the
//          kept part says so.
#include "core/Updatecheck.h"
#include "crashreport/forms/CrashDialog.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

size_t Piece(uint32_t &seed, size_t left)
{
    seed = seed * 1103515245u + 12345u;
    const size_t piece = 1 + (seed >> 16) % 700;
    return piece < left ? piece : left;
}

void UpdateReply(const uint8_t *data, size_t size, uint32_t seed)
{
    Updatecheck::ReplyReader reader;
    size_t at = 0;
    while (at < size) {
        const size_t count = Piece(seed, size - at);
        const auto state = reader.Add(QByteArray(reinterpret_cast<const char *>(data + at), int(count)));
        at += count;
        if (reader.Reply().size() > Updatecheck::MaxReplySize)
            std::abort();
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
}

void CrashReportReply(const uint8_t *data, size_t size, uint32_t seed)
{
    QByteArray reply;
    size_t at = 0;
    while (at < size) {
        const size_t count = Piece(seed, size - at);
        const bool acknowledged =
            TakeReportReply(reply, QByteArray(reinterpret_cast<const char *>(data + at), qsizetype(count)));
        at += count;
        const QByteArray kept(reinterpret_cast<const char *>(data), qsizetype(std::min<size_t>(at, 1999)));
        if (reply != kept || acknowledged != kept.contains("REPORTRECEIVED"))
            std::abort();
        if (acknowledged)
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint32_t seed = data[0] * 2654435761u + 1;
    if (data[0] & 0x80)
        CrashReportReply(data + 1, size - 1, seed);
    else
        UpdateReply(data + 1, size - 1, seed);
    return 0;
}
