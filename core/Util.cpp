/*
 * Turns bytes, characters, key codes and the DISPLAY setting into the forms other subsystems need.
 * The pointer forms of the Base64 functions do the work on malloc'd buffers; the QByteArray forms
 * call them, copy the result and free it. Two pieces of state outlive a call: the cipher
 * providers, loaded once and unloaded at exit, and the resolved X server address, kept until it is
 * reset.
 */
#include "core/Util.h"

#include "core/Profile.h"
#include "platform/KeyText.h"
#include "platform/RemovableDrive.h"

#include <QList>

#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The -1 also covers "=", so the decoder has to test for padding before it calls this.
int Sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

char *Base64Encode(const uint8_t *data, size_t count, size_t *length)
{
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    // The byte for the NUL means that empty input returns "" and not null.
    const size_t chars = (count + 2) / 3 * 4;
    auto *out = static_cast<char *>(std::malloc(chars + 1));
    if (!out)
        return nullptr;
    char *p = out;
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        // Three bytes form a 24-bit number that is cut into four 6-bit indexes, highest first:
        // "Man" gives 19, 22, 5, 46, hence "TWFu".
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        *p++ = Alphabet[v >> 18];
        *p++ = Alphabet[(v >> 12) & 63];
        *p++ = Alphabet[(v >> 6) & 63];
        *p++ = Alphabet[v & 63];
    }
    if (i < count) {
        // One or two bytes are left, and the missing ones count as zero bits: "Ma" gives "TWE=",
        // "M" gives "TQ==".
        const bool two = i + 1 < count;
        const uint32_t v = uint32_t(data[i]) << 16 | (two ? uint32_t(data[i + 1]) << 8 : 0);
        *p++ = Alphabet[v >> 18];
        *p++ = Alphabet[(v >> 12) & 63];
        *p++ = two ? Alphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    *p = '\0';
    if (length)
        *length = size_t(p - out);
    return out;
}

uint8_t *Base64Decode(const char *text, size_t length, size_t *count)
{
    if (count)
        *count = 0;
    if (!text && length)
        return nullptr;
    // The extra byte lets zero-length text return a buffer, so null means failure. It also holds
    // the byte of a short padded group: "TWFuTQ=" has 7 characters, room for 7 / 4 * 3 + 1 = 4
    // bytes, and decodes to 4.
    auto *out = static_cast<uint8_t *>(std::malloc(length / 4 * 3 + 1));
    if (!out)
        return nullptr;
    size_t written = 0;
    int group[4] = {};
    size_t i = 0;
    for (; i < length; i += 4) {
        size_t n = 0;
        for (; n < 4 && i + n < length; ++n) {
            const char c = text[i + n];
            // At position 0 or 1 too few bits have come for a byte, so the group adds nothing.
            // Whatever follows the "=" is not looked at.
            if (c == '=') {
                // Padding ends the text: at position 2 one more byte, at 3 two.
                if (n >= 2)
                    out[written++] = uint8_t(group[0] << 2 | group[1] >> 4);
                if (n == 3)
                    out[written++] = uint8_t(group[1] << 4 | group[2] >> 2);
                if (count)
                    *count = written;
                return out;
            }
            group[n] = Sextet(c);
            if (group[n] < 0) {
                std::free(out);
                return nullptr;
            }
        }
        if (n < 4)
            break; // an unpadded incomplete group adds nothing
        // The casts drop bits that the byte before already took: for "TWFu" the second is 22 << 4
        // | 5 >> 2 = 353, which leaves 97, the "a" of "Man".
        out[written++] = uint8_t(group[0] << 2 | group[1] >> 4);
        out[written++] = uint8_t(group[1] << 4 | group[2] >> 2);
        out[written++] = uint8_t(group[2] << 6 | group[3]);
    }
    if (count)
        *count = written;
    return out;
}

QByteArray Base64Encode(const QByteArray &data)
{
    size_t length = 0;
    char *text = Base64Encode(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()), &length);
    if (!text)
        return {};
    QByteArray result(text, qsizetype(length));
    std::free(text);
    return result;
}

std::optional<QByteArray> Base64Decode(const QByteArray &text)
{
    size_t count = 0;
    uint8_t *bytes = Base64Decode(text.constData(), size_t(text.size()), &count);
    // Empty text gives an empty array; nullopt is kept for a bad character or a failed allocation.
    if (!bytes)
        return std::nullopt;
    QByteArray result(reinterpret_cast<const char *>(bytes), qsizetype(count));
    std::free(bytes);
    return result;
}

// OpenSSL 3 seeds its pool from the kernel and reseeds it by itself; these
// only make sure that has happened before random numbers are drawn.
void InitRandom()
{
    EnsureRandomSeeded();
}

void EnsureRandomSeeded()
{
    // A pool that is already seeded costs no poll. The limit of eight ends the loop when the pool
    // never reports ready; that then shows in the result of RAND_bytes.
    for (int attempt = 0; attempt < 8 && RAND_status() != 1; ++attempt)
        RAND_poll();
}

void DoneRandom() {}

void LoadLegacyCiphers()
{
    static OSSL_PROVIDER *defaultProvider = nullptr;
    static OSSL_PROVIDER *legacyProvider = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading the legacy provider explicitly stops the default one from
        // loading by itself, so both are loaded. They are handed back before
        // the library's own clean-up runs (atexit runs in reverse order).
        defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        // A provider that cannot be loaded leaves its pointer null. Callers notice when they fetch
        // a cipher and get none.
        legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        std::atexit([] {
            if (legacyProvider)
                OSSL_PROVIDER_unload(legacyProvider);
            if (defaultProvider)
                OSSL_PROVIDER_unload(defaultProvider);
        });
    });
}

namespace {

// Windows-1252 at 0x80..0x9F; 0 marks the five codes that map to the C1
// control of the same value.
const char16_t Cp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Outside 0x80 to 0x9F the code page equals Unicode up to 0xFF. For the rest the table index gives
// the byte: U+20AC is entry 0, so 0x80, and U+0081 meets the 0 in entry 1 and stays 0x81.
char ToCp1252(char32_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return char(c);
    for (int i = 0; i < 32; ++i)
        if (Cp1252High[i] ? Cp1252High[i] == c : c == char32_t(0x80 + i))
            return char(0x80 + i);
    return '?';
}

} // namespace

QByteArray ToCString(const QString &text, const _conprofile *profile)
{
    if (text.isEmpty())
        return QByteArray("");
    if (profile && (profile->flags & ProfileFlag::UTF8))
        return text.toUtf8();
    QByteArray out;
    out.reserve(text.size());
    // UCS-4 joins surrogate pairs, so a character beyond U+FFFF becomes one "?" instead of two.
    for (const char32_t c : text.toUcs4())
        out.append(ToCp1252(c));
    return out;
}

QByteArray ToCString(const char16_t *text, const _conprofile *profile)
{
    if (!text)
        return QByteArray("");
    return ToCString(QString::fromUtf16(text), profile);
}

// The prefix order is fixed: Ctrl and Shift with the key for "a" read "Ctrl + Shift + A". A key
// that yields a character is named by it; one without is tried as a function key.
QString KeyComboText(int virtualKey, uint8_t modifiers)
{
    QString prefix;
    if (modifiers & KeyComboMod::Ctrl)
        prefix += QStringLiteral("Ctrl + ");
    if (modifiers & KeyComboMod::Alt)
        prefix += QStringLiteral("Alt + ");
    if (modifiers & KeyComboMod::AltGr)
        prefix += QStringLiteral("AltGr + ");
    if (modifiers & KeyComboMod::Shift)
        prefix += QStringLiteral("Shift + ");

    const char16_t c = platform::VirtualKeyCharacter(virtualKey);
    if (c) {
        if (c == 32)
            return prefix + QStringLiteral("Space");
        if (c == 13)
            return prefix + QStringLiteral("Enter");
        if (c == 9 || c == 27) {
            if (modifiers & (KeyComboMod::Ctrl | KeyComboMod::Alt | KeyComboMod::AltGr))
                return QString();
            return c == 9 ? QStringLiteral("Tab") : QStringLiteral("Esc");
        }
        return prefix + QChar(c).toUpper();
    }
    if (virtualKey >= 112 && virtualKey <= 123)
        return prefix + u'F' + QString::number(virtualKey - 111);
    return QString();
}

namespace {

// Keeps its own copy of the socket address, since the memory getaddrinfo returns is freed right
// after the lookup.
struct X11Address {
    bool filled = false;
    addrinfo info{};
    sockaddr_storage address{};
};
X11Address x11;

bool ResolveX11(addrinfo &info, sockaddr_storage &address)
{
    QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty())
        display = "127.0.0.1:0";
    // The last colon counts because an IPv6 host has colons of its own: "[::1]:10.0" splits into
    // "[::1]" and "10.0", and without the ".0" the number gives port 6010.
    const qsizetype colon = display.lastIndexOf(':');
    if (colon < 0)
        return false;
    QByteArray host = display.left(colon);
    QByteArray number = display.mid(colon + 1);
    if (const qsizetype dot = number.indexOf('.'); dot >= 0)
        number.truncate(dot);
    bool ok = false;
    const int n = number.toInt(&ok);
    // 59535 is the highest number whose TCP port still fits: 6000 + 59535 = 65535.
    if (!ok || n < 0 || n > 59535)
        return false;
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);

    if (host.isEmpty() || host == "unix") {
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(n);
        // With a five-digit number the path has 21 bytes and fits sun_path; the zeroed structure
        // supplies the ending NUL.
        std::memcpy(un.sun_path, path.constData(), size_t(path.size()));
        std::memcpy(&address, &un, sizeof un);
        info = addrinfo{};
        info.ai_family = AF_UNIX;
        info.ai_socktype = SOCK_STREAM;
        info.ai_protocol = 0;
        info.ai_addrlen = socklen_t(sizeof un);
        return true;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *result = nullptr;
    const QByteArray port = QByteArray::number(6000 + n);
    if (getaddrinfo(host.constData(), port.constData(), &hints, &result) != 0 || !result)
        return false;
    if (result->ai_addrlen > sizeof address) {
        freeaddrinfo(result);
        return false;
    }
    info = addrinfo{};
    info.ai_family = result->ai_family;
    info.ai_socktype = result->ai_socktype;
    info.ai_protocol = result->ai_protocol;
    info.ai_addrlen = result->ai_addrlen;
    std::memcpy(&address, result->ai_addr, result->ai_addrlen);
    freeaddrinfo(result);
    return true;
}

} // namespace

const addrinfo *LocalX11Address()
{
    if (!x11.filled) {
        if (!ResolveX11(x11.info, x11.address))
            return nullptr;
        // Points into the static record, so callers free nothing, and the address they hold is
        // valid until ResetLocalX11Address clears it in place.
        x11.info.ai_addr = reinterpret_cast<sockaddr *>(&x11.address);
        x11.filled = true;
    }
    return &x11.info;
}

void ResetLocalX11Address()
{
    x11 = X11Address{};
}

bool IsRemovableDrive(const QString &path)
{
    return platform::IsOnRemovableDevice(path);
}

int HexDigitValue(char16_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
