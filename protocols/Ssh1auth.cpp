// The SSH-1 client of the SSH front end: message dispatch, host key check,
// session key, log-in by RSA or password, the requests that follow the
// log-in and the session's input and output.
#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Util.h"
#include "platform/Registry.h"
#include "protocols/Ssh.h"
#include "protocols/Sshbuf.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"
#include "session/TermVT100esque.h"
#include "session/Termengine.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <QCryptographicHash>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

namespace {

// BN_clear_free wipes the number before releasing it and accepts null, so a Bn can be dropped at
// any point, including one that was never filled because the message ended early.
struct BnFree {
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

QByteArray BnBytes(const BIGNUM *bn)
{
    // Big-endian with no leading zeros: 65537 gives 01 00 01, and zero gives an empty array. A
    // caller that needs a fixed width has to pad the front itself, as OnAuthRsaChallenge does with
    // the challenge.
    QByteArray out(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<uint8_t *>(out.data()));
    return out;
}

// An SSH-1 multiple-precision integer: 16-bit bit count and the bytes.
void PutMpint1(sshbuf &buf, const QByteArray &bytes, uint32_t bits)
{
    // The count goes high byte first, so 1024 is written as 04 00. Only the low 16 bits are kept,
    // so `bits` must stay below 65536. The number of bytes has to be (bits + 7) / 8, because the
    // reader works out the length from the count.
    buf.PutByte(uint8_t(bits >> 8));
    buf.PutByte(uint8_t(bits));
    buf.PutRaw(bytes);
}

QByteArray Md5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

// PKCS #1 v1.5 encryption under (n, e); empty on failure (moduli too small
// for the padding, for one). `error` gets the library's text.
QByteArray RsaEncrypt(const BIGNUM *n, const BIGNUM *e, const QByteArray &plain, QString &error)
{
    EVP_PKEY *key = MakeRsaKey(n, e);
    QByteArray out;
    EVP_PKEY_CTX *ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    size_t size = 0;
    // The first encrypt call passes no output buffer and just learns the size. The padding takes
    // at least 11 bytes, so a 32-byte key needs a modulus of 43 bytes or more. As the outer layer,
    // a 128-byte result does not fit a 128-byte modulus (128 + 11 > 128), and the function then
    // returns empty.
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, nullptr, &size, reinterpret_cast<const uint8_t *>(plain.constData()),
                               size_t(plain.size())) == 1;
    if (ok) {
        out.resize(qsizetype(size));
        ok = EVP_PKEY_encrypt(ctx, reinterpret_cast<uint8_t *>(out.data()), &size,
                              reinterpret_cast<const uint8_t *>(plain.constData()), size_t(plain.size())) == 1;
        // `size` now holds the length really written, which may be less than the upper bound the
        // first call gave.
        out.resize(qsizetype(size));
    }
    // The preset text stands when the library queued no error, for instance when no key could be
    // made. Clearing `out` is what tells the caller of the failure, since `error` is left alone on
    // success.
    if (!ok) {
        char text[256] = "RSA encryption failed";
        if (const unsigned long code = ERR_get_error())
            ERR_error_string_n(code, text, sizeof text);
        error = QString::fromLatin1(text);
        out.clear();
    }
    // The error queue belongs to the thread and outlives this call; entries left in it would turn
    // up as the text of some later, unrelated failure. Both free calls below accept null, so every
    // path can share them.
    ERR_clear_error();
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

const uint8_t TerminalModes[] = {
    193, 0, 0, 0x96, 0, 192, 0, 0, 0x96, 0, 1, 3, 2, 28, 3, 127, 4, 21, 5, 4, 6, 0, 7, 0, 8, 17, 9, 19, 10, 26,
    12, 18, 13, 23, 14, 22, 18, 15, 30, 0, 31, 0, 32, 0, 33, 0, 34, 0, 35, 0, 36, 1, 37, 0, 38, 1, 39, 0, 40, 0,
    41, 0, 50, 1, 51, 1, 52, 0, 53, 1, 54, 1, 55, 1, 56, 0, 57, 0, 58, 0, 59, 1, 60, 1, 61, 1, 62, 0, 70, 1, 71,
    0, 72, 1, 73, 0, 74, 0, 75, 0, 90, 1, 91, 1, 92, 0, 93, 0, 0};
static_assert(sizeof TerminalModes == 109);

} // namespace

const char *const *SSH::CipherNames() { return SSHOptions::SSH1CipherNames(); }

QString SSH::Fingerprint(const QByteArray &modulus, const QByteArray &exponent)
{
    const QByteArray digest = Md5(modulus + exponent);
    QString text;
    // The cast matters where char is signed: without it a byte such as AB would be widened with
    // its sign and print as FFFFFFAB. The text ends in a space, which is part of the format.
    for (const char c : digest)
        text += QString::asprintf("%02X ", uint8_t(c));
    return text;
}

// ---------------------------------------------------------------- dispatch

namespace {

// 64 bits wide because message numbers go past 31 (IGNORE is 32). A type of 64 or more would be an
// undefined shift, so a caller holding a number from the wire checks the range first.
constexpr uint64_t Bit(int type) { return uint64_t(1) << type; }

// What the server may send in each phase of the log-in sequence, beside
// DISCONNECT, IGNORE and DEBUG, which may come at any time. SUCCESS and
// FAILURE answer only a request of ours that is outstanding; the session's
// data and channels come only once the shell or command runs. Everything
// else would act on a step that was never taken (a log-in without a key
// sent, output on a screen before the host was checked).
struct PhaseRow {
    uint64_t accepts;
    // The tail of the sentence shown to the user. It may be null only where OutOfOrder builds its
    // own text, as it does for RequestSent.
    const char *when;
};
const PhaseRow PhaseTable[] = {
    /* PublicKey */ {Bit(SSH1Msg::PublicKey), "before the server's public key"},
    /* SessionKey */ {0, "before the session key was sent"},
    /* SessionKeySent */ {Bit(SSH1Msg::Success), "before the session key was accepted"},
    /* UserSent */ {Bit(SSH1Msg::Success) | Bit(SSH1Msg::Failure), "before the user name was answered"},
    /* LogIn */ {0, "between log-in attempts"},
    /* RsaSent */ {Bit(SSH1Msg::AuthRsaChallenge) | Bit(SSH1Msg::Failure), "before the RSA key was answered"},
    /* AuthSent */ {Bit(SSH1Msg::Success) | Bit(SSH1Msg::Failure), "before the log-in attempt was answered"},
    /* Preparing */ {0, "between the session's requests"},
    /* RequestSent */ {Bit(SSH1Msg::Success) | Bit(SSH1Msg::Failure), nullptr},
    /* Session */
    {Bit(SSH1Msg::StdoutData) | Bit(SSH1Msg::StderrData) | Bit(SSH1Msg::ExitStatus) |
         Bit(SSH1Msg::ChannelOpenConfirmation) | Bit(SSH1Msg::ChannelOpenFailure) | Bit(SSH1Msg::ChannelData) |
         Bit(SSH1Msg::ChannelClose) | Bit(SSH1Msg::ChannelCloseConfirmation) | Bit(SSH1Msg::AgentOpen) |
         Bit(SSH1Msg::X11Open) | Bit(SSH1Msg::PortOpen),
     "during the session"},
};
// The table is indexed by the phase value, so its rows must keep the order of SSH1Phase. This
// catches a phase added without a row, but not two rows that were swapped.
static_assert(std::size(PhaseTable) == SSH1Phase::Session + 1);

constexpr uint64_t Anywhere = Bit(SSH1Msg::Disconnect) | Bit(SSH1Msg::Ignore) | Bit(SSH1Msg::Debug);

} // namespace

bool SSH::ForwardingInUse() const
{
    // A grant counts even with no channel open, so a late close or data message for a channel that
    // is already gone is still let through to its handler instead of ending the session.
    return !channels.empty() || !listeners.empty() || !grantedRemoteForwards.empty() || x11Granted || agentGranted;
}

// An empty result means the message is allowed, so each refusal must return some text: a row with
// an empty `when` would let everything pass. It changes no state, and Dispatch calls it before
// reading any field.
QString SSH::OutOfOrder(uint8_t type) const
{
    // The range test comes first because Bit may not be asked for a type of 64 or more. Such a
    // type fails the test below as well, where it is refused in every phase.
    if (type < 64 && (Anywhere & Bit(type)))
        return QString();
    const PhaseRow &row = PhaseTable[phase];
    QString when = QString::fromLatin1(row.when ? row.when : "");
    if (phase == SSH1Phase::RequestSent) {
        // The phase tells only that a request is outstanding; `state` tells which one. The last
        // arm covers PtyRequested, the one remaining state in which a request is sent.
        const char *request = state == SSHState::CompressionRequested     ? "compression"
                              : state == SSHState::RemoteForwardRequested ? "port forwarding"
                              : state == SSHState::X11Requested           ? "X11 forwarding"
                              : state == SSHState::AgentRequested         ? "agent forwarding"
                                                                          : "terminal";
        when = QStringLiteral("before the %1 request was answered").arg(QLatin1String(request));
    }
    if (type >= 64 || !(row.accepts & Bit(type)))
        return when;
    // Outside the session the table alone decides. The checks below look at what was granted or
    // opened, which the table cannot express.
    if (phase != SSH1Phase::Session)
        return QString();
    // Channels only where a forwarding of that kind was granted, and open
    // answers only to a PORT_OPEN of ours.
    switch (type) {
    case SSH1Msg::X11Open:
        return x11Granted ? QString() : when + QStringLiteral(", with no X11 forwarding granted");
    case SSH1Msg::AgentOpen:
        return agentGranted ? QString() : when + QStringLiteral(", with no agent forwarding granted");
    case SSH1Msg::PortOpen:
        return !grantedRemoteForwards.empty() ? QString() : when + QStringLiteral(", with no remote port forwarded");
    case SSH1Msg::ChannelOpenConfirmation:
    case SSH1Msg::ChannelOpenFailure:
        // One PORT_OPEN still without an answer is enough. With two forwards opened and one
        // confirmed, a second answer passes; once both have their remote number, a third is
        // refused.
        for (const SSH1Channel &channel : channels)
            if (channel.portOpenSent && !channel.haveRemote)
                return QString();
        return when + QStringLiteral(", with no forward being opened");
    case SSH1Msg::ChannelData:
    case SSH1Msg::ChannelClose:
    case SSH1Msg::ChannelCloseConfirmation:
        return ForwardingInUse() ? QString() : when + QStringLiteral(", with nothing forwarded");
    default: return QString();
    }
}

bool SSH::Dispatch(const QByteArray &payload)
{
    sshinbuf in(payload);
    uint8_t type = 0;
    if (!in.GetByte(type))
        return false;
    // The question that was open has lost its connection, so later messages are swallowed and
    // reported as handled. A DISCONNECT still goes through, because it carries the server's reason
    // for the end note.
    if (questionAborted && type != SSH1Msg::Disconnect)
        return true;
    // Before anything of the message is looked at.
    if (const QString when = OutOfOrder(type); !when.isEmpty()) {
        ShowAndEnd(QStringLiteral("The server sent a message out of order (%1 %2). The connection was closed.")
                       .arg(type)
                       .arg(when),
                   QStringLiteral("Protocol error - Corvantel"), MB::OK | MB::IconWarning);
        return false;
    }
    switch (type) {
    case SSH1Msg::Disconnect: {
        // The user turned the host key down and `refuse` has already set the end note, so the
        // server's farewell neither replaces it nor opens an error box.
        if (hostKeyRefused) {
            EndOutput();
            return false;
        }
        QByteArray reason;
        // The result is ignored on purpose: a DISCONNECT without a readable text still ends the
        // connection, just with an empty reason.
        in.GetString(reason);
        endNote = {ServerEndedText(-1, reason), true};
        if (interactor)
            interactor->ShowMessage(QStringLiteral("Remote host closed connection abnormally with the message: ") +
                                        QString::fromUtf8(reason),
                                    QStringLiteral("Abnormal close - Corvantel"), MB::OK | MB::IconError);
        // Mark finished and stop the loop; buffers go when the engine does.
        EndOutput();
        return false;
    }
    case SSH1Msg::PublicKey:
        // Moved on before the key is looked at, because the host key question can run a message
        // loop. A second PUBLIC_KEY arriving meanwhile then meets a phase that accepts nothing and
        // is refused.
        phase = SSH1Phase::SessionKey;
        // OnPublicKey returns false only for a message that could not be parsed. The other tests
        // keep the "too short" box away when the connection has already ended for a different
        // reason.
        if (OnPublicKey(in) || state == SSHState::Finished || state == SSHState::Closed || questionAborted)
            return true;
        ShowAndEnd(QStringLiteral("The server sent a message that is too short."),
                   QStringLiteral("Protocol error - Corvantel"), MB::OK | MB::IconWarning);
        return false;
    // Unlocking the key may open a passphrase prompt. The phase goes back to LogIn first, so until
    // an answer is sent neither SUCCESS nor a second challenge is accepted.
    case SSH1Msg::AuthRsaChallenge: phase = SSH1Phase::LogIn; return OnAuthRsaChallenge(in);
    case SSH1Msg::Success:
    case SSH1Msg::Failure:
        // The answer is taken: nothing is outstanding until the next request.
        phase = phase == SSH1Phase::RequestSent ? SSH1Phase::Preparing : SSH1Phase::LogIn;
        // The phase had to be reset before these calls, not after: the handlers usually send the
        // next request, which sets a phase of its own that a later reset would overwrite.
        if (type == SSH1Msg::Success)
            OnSuccess();
        else
            OnFailure();
        return true;
    case SSH1Msg::StdoutData:
    case SSH1Msg::StderrData: SessionOutput(in, type == SSH1Msg::StderrData); return true;
    case SSH1Msg::ExitStatus: SendExitConfirmation(); return true;
    case SSH1Msg::ChannelOpenConfirmation: OnChannelOpenConfirmation(in); return true;
    case SSH1Msg::ChannelOpenFailure: OnChannelOpenFailure(in); return true;
    case SSH1Msg::ChannelData: OnChannelData(in); return true;
    case SSH1Msg::ChannelClose: OnChannelClose(in); return true;
    case SSH1Msg::AgentOpen: {
        // No agent is offered over SSH-1; a refusal keeps the server's
        // client from waiting for an answer that never comes.
        uint32_t remote = 0;
        // The server's channel number is the only field needed, as the refusal is addressed to it.
        // A message too short to hold it is dropped without an answer.
        if (in.GetUint32(remote))
            SendChannelOpenFailure(remote);
        return true;
    }
    case SSH1Msg::X11Open: OnX11Open(in); return true;
    case SSH1Msg::PortOpen: OnPortOpen(in); return true;
    default: return true; // IGNORE, DEBUG, CHANNEL_CLOSE_CONFIRMATION
    }
}

// ---------------------------------------------------------------- public key and session key

// The server's public key message.
struct SSH1ServerKeys {
    // Sent back unchanged in the SESSION_KEY message and hashed into the session id.
    uint8_t cookie[8] = {};
    uint32_t hostBits = 0;
    // In both masks bit n stands for number n, so an authMask of 0x08 offers method 3 alone.
    uint32_t ciphersMask = 0;
    uint32_t authMask = 0;
    // Owned here, so the numbers are wiped and freed when OnPublicKey returns, whichever way the
    // negotiation went.
    Bn serverE, serverN, hostE, hostN;
};

// False means a malformed message and nothing else. A refused host key or a missing cipher also
// returns true, since those paths have already told the user and ended the connection.
bool SSH::OnPublicKey(sshinbuf &in)
{
    SSH1ServerKeys keys;
    if (!ParsePublicKey(in, keys))
        return false;
    // The host key question runs a message loop of its own: what arrived
    // meanwhile may have ended the connection.
    if (profile && ChooseMethods(keys) && !readingStopped && state != SSHState::Finished)
        SendSessionKey(keys);
    return true;
}

bool SSH::ParsePublicKey(sshinbuf &in, SSH1ServerKeys &keys)
{
    uint32_t serverBits = 0;
    BIGNUM *raw[4] = {};
    // The chain stops at the first field that is missing, leaving the later entries of `raw` null.
    // Whatever was allocated up to then is handed to the Bn members below before the result is
    // judged, so a truncated message leaks nothing.
    const bool read = in.GetBytes(keys.cookie, 8) && in.GetUint32(serverBits) && in.GetMpint1(&raw[0]) &&
                      in.GetMpint1(&raw[1]) && in.GetUint32(keys.hostBits) && in.GetMpint1(&raw[2]) &&
                      in.GetMpint1(&raw[3]) && in.GetUint32(serverFlags) && in.GetUint32(keys.ciphersMask) &&
                      in.GetUint32(keys.authMask);
    keys.serverE.reset(raw[0]);
    keys.serverN.reset(raw[1]);
    keys.hostE.reset(raw[2]);
    keys.hostN.reset(raw[3]);
    // `read` must be tested first, since after a short message the moduli may be null. A zero
    // modulus is turned away here because no RSA encryption can be done with it.
    return read && !BN_is_zero(keys.serverN.get()) && !BN_is_zero(keys.hostN.get());
}

// The log-in method, the host key and the cipher; false when the connection
// goes no further.
bool SSH::ChooseMethods(const SSH1ServerKeys &keys)
{
    // The method the profile asks for, against what the server offers.
    const int method = profile->authtype == 1 ? 2 : profile->authtype == 4 ? 5 : 3;
    // Worked through for authtype 1: the method is 2, so bit 0x04 is wanted. If the server's mask
    // is 0x08, that bit is missing but password (method 3) is there, so the log-in switches to
    // authtype 2. With a mask of 0x20 neither is offered and the connection ends.
    if (!(keys.authMask & (1u << method))) {
        const QString caption = QStringLiteral("Host does not support selected authentication method - Corvantel");
        if (!(keys.authMask & (1u << 3))) {
            if (interactor)
                interactor->ShowMessage(
                    QStringLiteral("The remote host does not support your selected authentication method, and "
                                   "Corvantel can not switch to using password authentication, as the host does "
                                   "not support that either."),
                    caption, MB::OK | MB::IconError);
            EndOutput();
            return false;
        }
        if (interactor)
            interactor->MessageBox(QStringLiteral("The remote host does not support your selected authentication "
                                                  "method, Corvantel will switch to using password authentication."),
                                   caption, MB::OK | MB::IconWarning);
        // Written to the profile and not to a local, because SendUser and OnFailure read authtype
        // later to choose the prompt and the next attempt.
        profile->authtype = 2;
    }

    // This comes before the session key is made, so nothing secret has been sent when the user
    // turns the host down.
    if (!CheckHostKey(keys.hostBits, BnBytes(keys.hostE.get()), BnBytes(keys.hostN.get())))
        return false;

    // The cipher: the first enabled entry of the user's list that the
    // server offers.
    static const int numbers[SSHOptions::SSH1CipherCount] = {SSH1CipherNumber::TripleDes, SSH1CipherNumber::Blowfish,
                                                            SSH1CipherNumber::Des, SSH1CipherNumber::Rc4};
    const SSHOptions &options = SSHOptions::Instance();
    int chosen = -1, best = 0;
    // `numbers` and the option arrays share the index i, so their order must agree. The lowest
    // position wins, not the lowest index: if entries 0 and 2 are both enabled and offered at
    // positions 3 and 1, entry 2 is chosen.
    for (int i = 0; i < SSHOptions::SSH1CipherCount; ++i) {
        if (!options.ssh1Ciphers.enabled[i] || !(keys.ciphersMask & (1u << numbers[i])))
            continue;
        if (chosen < 0 || options.ssh1Ciphers.position[i] < best) {
            chosen = i;
            best = options.ssh1Ciphers.position[i];
        }
    }
    if (chosen < 0) {
        ShowAndEnd(QStringLiteral("Could not negotiate a cipher with the remote host"),
                   QStringLiteral("Could not negotiate cipher - Corvantel"), MB::OK | MB::IconError);
        return false;
    }
    cipher = numbers[chosen];
    return true;
}

// A fresh session key, encrypted with both server keys, sent and taken
// into use.
void SSH::SendSessionKey(const SSH1ServerKeys &keys)
{
    const BIGNUM *serverN = keys.serverN.get(), *serverE = keys.serverE.get();
    const BIGNUM *hostN = keys.hostN.get(), *hostE = keys.hostE.get();
    // Both sides compute this id from the host modulus, the server modulus and the cookie, in that
    // order. Another order would give a different id, and the server could then neither recover
    // the session key nor accept the RSA answer, which also hashes it.
    const QByteArray id = Md5(BnBytes(hostN) + BnBytes(serverN) +
                              QByteArray(reinterpret_cast<const char *>(keys.cookie), 8));
    std::memcpy(sessionId, id.constData(), 16);
    if (RAND_bytes(sessionKey, 32) != 1) {
        // A predictable key would hand the session to whoever watches it.
        OPENSSL_cleanse(sessionKey, sizeof sessionKey);
        ShowAndEnd(QStringLiteral("No random numbers could be had for the session key."),
                   QStringLiteral("Internal error - Corvantel"), MB::OK | MB::IconError);
        return;
    }
    QByteArray plain(reinterpret_cast<const char *>(sessionKey), 32);
    // Only the first 16 of the 32 bytes are mixed with the session id. `sessionKey` itself stays
    // unmixed, because that is the form the cipher is set up with.
    for (int i = 0; i < 16; ++i)
        plain[i] = char(plain[i] ^ sessionId[i]);

    // Inner encryption with the smaller key, outer with the larger: sized
    // by the moduli themselves, whatever sizes the server declared.
    const bool serverInner = BN_num_bits(serverN) < BN_num_bits(hostN);
    const BIGNUM *innerN = serverInner ? serverN : hostN;
    const BIGNUM *innerE = serverInner ? serverE : hostE;
    const BIGNUM *outerN = serverInner ? hostN : serverN;
    const BIGNUM *outerE = serverInner ? hostE : serverE;
    // The encrypted number is sent at the full width of the outer modulus, leading zeros included.
    // The count therefore comes from the modulus: 1024 bits to go with 128 bytes.
    const uint32_t outerBits = uint32_t(BN_num_bits(outerN));
    QString error;
    QByteArray encrypted = RsaEncrypt(innerN, innerE, plain, error);
    if (!encrypted.isEmpty())
        encrypted = RsaEncrypt(outerN, outerE, encrypted, error);
    OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    if (encrypted.isEmpty()) {
        // Never send a key that did not get both layers.
        ShowAndEnd(error, QStringLiteral("Corvantel - RSA error"), MB::OK | MB::IconWarning);
        return;
    }
    sshbuf fields;
    fields.PutByte(uint8_t(cipher));
    fields.PutRaw(keys.cookie, 8);
    PutMpint1(fields, encrypted, outerBits);
    fields.PutUint32(2);
    phase = SSH1Phase::SessionKeySent;
    SendMessage(SSH1Msg::SessionKey, fields.ToByteArray());
    // Must follow the send: SESSION_KEY itself travels unencrypted, and everything after it,
    // starting with the server's SUCCESS, uses the cipher.
    if (!packets.SetCipher(cipher, sessionKey)) {
        ShowAndEnd(QStringLiteral("The cipher could not be set up."), QStringLiteral("Corvantel - cipher error"),
                   MB::OK | MB::IconError);
        return;
    }
    if (interactor)
        interactor->SetStatusText(QString::fromLatin1(SSH1Cipher::StatusText(cipher)));
    // OnSuccess acts on this state: the SUCCESS that confirms the key leads to SendUser.
    state = SSHState::SessionKeySent;
}

bool SSH::CheckHostKey(uint32_t bits, const QByteArray &exponent, const QByteArray &modulus)
{
    platform::Registry &store = platform::Registry::CurrentUser();
    const QString host = profile->host;
    const QString base = QString::fromLatin1(SSHRegistryKey) + "\\" + host;
    const QString keyPath = base + ":" + QString::number(profile->port);
    // An entry stored under the bare host name is moved to "host:port", with the port of this
    // connection, so the user is not asked again about a known key. It happens only while no entry
    // with the port exists, which keeps a newer record from being overwritten.
    if (!store.KeyExists(keyPath) && store.KeyExists(base)) {
        store.CreateKey(keyPath);
        for (const QString &name : store.ValueNames(base)) {
            if (store.ValueType(base, name) == platform::RegType::Binary)
                store.WriteBinary(keyPath, name, *store.ReadBinary(base, name));
            else if (store.ValueType(base, name) == platform::RegType::DWord)
                store.WriteDWord(keyPath, name, *store.ReadDWord(base, name));
        }
        store.DeleteKey(base);
    }
    const QString fingerprint = Fingerprint(modulus, exponent);
    const QString sha256Fingerprint = SHA256Fingerprint(modulus + exponent);
    const QString kind = QStringLiteral("SSH1 RSA key");
    const uint32_t exponentByte = exponent.isEmpty() ? 0 : uint8_t(exponent[0]);
    auto save = [&] {
        store.WriteDWord(keyPath, QStringLiteral("KeyLength"), bits);
        store.WriteDWord(keyPath, QStringLiteral("KeyExponent"), exponentByte);
        store.WriteBinary(keyPath, QStringLiteral("Key"), modulus);
    };
    // The user said no: the server's DISCONNECT that follows is expected.
    auto refuse = [this] {
        hostKeyRefused = true;
        endNote = {QString::fromLatin1(HostKeyNotAcceptedText), true};
        EndOutput();
        return false;
    };
    const auto length = store.ReadDWord(keyPath, QStringLiteral("KeyLength"));
    // KeyLength serves as the mark that a record exists. Without it the host counts as unknown; if
    // it is there but another value is missing, the comparison further down fails and the mismatch
    // question is asked instead.
    if (!length) {
        // With nobody to ask, an unknown key is refused and not accepted silently.
        const int answer = interactor
                               ? interactor->AskHostKeyUnknown(host, kind, int(bits), fingerprint, sha256Fingerprint)
                               : HostKeyResult::DontConnect;
        // The connection went away under the question, which is not a refusal: no end note is set
        // here, and Dispatch drops further messages until a DISCONNECT.
        if (answer == HostKeyResult::Aborted) {
            questionAborted = true;
            return false;
        }
        if (answer == HostKeyResult::DontConnect)
            return refuse();
        if (answer == HostKeyResult::ConnectAndSave)
            save();
        return true;
    }
    const auto storedExponent = store.ReadDWord(keyPath, QStringLiteral("KeyExponent"));
    const auto storedKey = store.ReadBinary(keyPath, QStringLiteral("Key"));
    if (*length == bits && storedExponent && *storedExponent == exponentByte && storedKey && *storedKey == modulus)
        return true;
    const int answer = interactor
                           ? interactor->AskHostKeyMismatch(host, kind, int(bits), fingerprint, sha256Fingerprint)
                           : HostKeyResult::DontConnect;
    if (answer == HostKeyResult::Aborted) {
        questionAborted = true;
        return false;
    }
    // A changed key takes two agreements, the first dialog and this box, whether or not it is to
    // be saved. The saved key is replaced only after both, so backing out at the second leaves the
    // old record as it was.
    if (answer == HostKeyResult::DontConnect ||
        !interactor ||
        interactor->MessageBox(QStringLiteral("Are you certain you wish to connect?"),
                               QStringLiteral("Connect? - Corvantel"), MB::YesNo | MB::IconQuestion) != ID::Yes)
        return refuse();
    if (answer == HostKeyResult::ConnectAndSave)
        save();
    return true;
}

// ---------------------------------------------------------------- the state machine

void SSH::OnSuccess()
{
    // SUCCESS does not say what it answers, so `state`, set when the request went out, decides.
    // Most cases send the next request of the chain themselves; the log-in moves on only through
    // these calls.
    switch (state) {
    case SSHState::SessionKeySent: SendUser(); return;
    case SSHState::Authenticating:
        // Dispatch left the phase at LogIn; from here on the server has nothing to send until the
        // first session request goes out.
        phase = SSH1Phase::Preparing;
        // Only now may the answers given to the prompts be kept.
        if (interactor && profile)
            interactor->LoginSucceeded(profile);
        ChainAfterLogin(false);
        return;
    case SSHState::X11Requested:
        x11Granted = true;
        AfterX11Request();
        return;
    case SSHState::AgentRequested:
        agentGranted = true;
        TerminalOrShell();
        return;
    case SSHState::RemoteForwardRequested:
        // The grant is recorded before the index moves on. With two forwards, the first SUCCESS
        // stores entry 0 and asks for entry 1; the second stores entry 1, the index reaches 2 and
        // the chain goes on to X11.
        if (profile && remoteForwardIndex < profile->remoteforwardcount) {
            const portforward &forward = profile->remoteforward[remoteForwardIndex];
            grantedRemoteForwards.emplace_back(forward.remotehost.toUtf8(), forward.remote);
        }
        if (profile && ++remoteForwardIndex < profile->remoteforwardcount)
            SendPortForwardRequest();
        else
            RequestsAfterForwards();
        return;
    case SSHState::PtyRequested: RunShellOrCommand(); return;
    case SSHState::CompressionRequested:
        // Started only on SUCCESS, because the request and its answer still travel uncompressed.
        // Level 6 applies if there is no profile.
        if (!packets.StartCompression(profile ? profile->compresslevel : 6)) {
            ShowAndEnd(QStringLiteral("Compression could not be started."),
                       QStringLiteral("Data decompression problem - Corvantel"), MB::OK | MB::IconWarning);
            return;
        }
        ChainAfterLogin(true);
        return;
    default:
        SendDebug("Corvantel: You've sent me SSH_SMSG_SUCCESS and I don't know why.");
        return;
    }
}

void SSH::OnFailure()
{
    switch (state) {
    case SSHState::Authenticating: {
        // The first FAILURE usually answers USER and just means that a log-in is needed. With
        // authtype 1 the order is USER, FAILURE, AUTH_RSA, FAILURE, password: `rsaTried` keeps the
        // second FAILURE from offering the same key again.
        if (profile && profile->authtype == 1 && !rsaTried) {
            rsaTried = true;
            SendAuthRsa();
            return;
        }
        // A refused key, or no SSH-1 counterpart of the method: password.
        if (profile && (profile->authtype == 1 || profile->authtype == 4))
            profile->authtype = 2;
        rsaTried = true;
        AskPassword();
        return;
    }
    case SSHState::X11Requested:
        if (interactor)
            interactor->ShowMessage(QStringLiteral("The remote host refused to forward X Windows connections to "
                                                   "Corvantel."),
                                    QStringLiteral("X Windows not forwarded - Corvantel"), MB::OK | MB::IconWarning);
        if (state != SSHState::X11Requested)
            return; // the connection ended while the box was up
        x11Cookie.clear();
        AfterX11Request();
        return;
    case SSHState::AgentRequested:
        if (interactor)
            interactor->ShowMessage(QStringLiteral("The remote host refused to forward authentication agent "
                                                   "connections to Corvantel."),
                                    QStringLiteral("Authentication agent not forwarded - Corvantel"),
                                    MB::OK | MB::IconWarning);
        // Looked at again after the box, since the connection may have ended while it was open;
        // sending the terminal request then would revive a finished session.
        if (state == SSHState::AgentRequested)
            TerminalOrShell();
        return;
    case SSHState::RemoteForwardRequested: {
        const uint16_t port = profile && remoteForwardIndex < profile->remoteforwardcount
                                  ? profile->remoteforward[remoteForwardIndex].local
                                  : 0;
        if (interactor)
            interactor->ShowMessage(
                QStringLiteral("The remote host refused to forward connections to its port %1 to Corvantel.").arg(port),
                QStringLiteral("Port not forwarded - Corvantel"), MB::OK | MB::IconWarning);
        // The remaining remote forwards are not asked for.
        if (state == SSHState::RemoteForwardRequested)
            RequestsAfterForwards();
        return;
    }
    case SSHState::PtyRequested:
        // Without a terminal the shell still runs.
        RunShellOrCommand();
        return;
    // A refusal here is not reported: the session simply goes on uncompressed, and passing true
    // keeps the request from being sent again.
    case SSHState::CompressionRequested: ChainAfterLogin(true); return;
    default:
        SendDebug("Corvantel: You've sent me SSH_SMSG_FAILURE and I don't know why.");
        return;
    }
}

void SSH::AfterX11Request()
{
    if (profile && (profile->flags & ProfileFlag::AgentForward))
        SendAgentRequestForwarding();
    else
        TerminalOrShell();
}

// A request that SUCCESS or FAILURE answers; the state says which.
void SSH::SendRequest(uint8_t type, const QByteArray &fields)
{
    // `state` has to be set by the caller beforehand. OnSuccess and OnFailure use it to tell which
    // request was answered, and OutOfOrder to name it.
    phase = SSH1Phase::RequestSent;
    SendMessage(type, fields);
}

// Runs once or twice. With compression wanted, the first call sends that request and returns, and
// the answer calls again with true. After that come local forwards, remote forwards, X11, agent,
// terminal and shell, one request at a time, each answer triggering the next.
void SSH::ChainAfterLogin(bool afterCompression)
{
    if (!afterCompression && profile && profile->compresslevel != 0) {
        sshbuf fields;
        fields.PutUint32(uint32_t(profile->compresslevel));
        state = SSHState::CompressionRequested;
        SendRequest(SSH1Msg::RequestCompression, fields.ToByteArray());
        return;
    }
    // A command session started after compression (SCP) needs no listeners.
    if (!afterCompression || !haveCommand)
        StartLocalForwards();
    // A command session leaves the chain here: no remote forward, X11 or agent is requested for
    // it.
    if (haveCommand) {
        if (wantPty)
            SendRequestPty();
        else
            RunShellOrCommand();
        return;
    }
    if (profile && profile->remoteforwardcount > 0) {
        remoteForwardIndex = 0;
        SendPortForwardRequest();
        return;
    }
    RequestsAfterForwards();
}

void SSH::RequestsAfterForwards()
{
    if (profile && (profile->flags & ProfileFlag::X11Forward))
        SendX11RequestForwarding();
    else if (profile && (profile->flags & ProfileFlag::AgentForward))
        SendAgentRequestForwarding();
    else
        TerminalOrShell();
}

void SSH::TerminalOrShell()
{
    // Without the terminal request the shell is started at once rather
    // than nothing being sent at all.
    if (haveCommand || !profile || !(profile->flags & ProfileFlag::SkipSsh1Terminal))
        SendRequestPty();
    else
        SendExecShell();
}

void SSH::SendPortForwardRequest()
{
    if (!profile || remoteForwardIndex >= profile->remoteforwardcount)
        return;
    const portforward &forward = profile->remoteforward[remoteForwardIndex];
    sshbuf fields;
    // `local` is the port the server is to listen on; `remotehost` and `remote` are where this
    // side connects when a connection comes in. OnSuccess keeps that same pair in
    // grantedRemoteForwards.
    fields.PutUint32(forward.local);
    fields.PutString(forward.remotehost.toUtf8());
    fields.PutUint32(forward.remote);
    state = SSHState::RemoteForwardRequested;
    SendRequest(SSH1Msg::PortForwardRequest, fields.ToByteArray());
}

void SSH::SendX11RequestForwarding()
{
    uint8_t cookie[16];
    if (RAND_bytes(cookie, sizeof cookie) != 1) {
        ShowAndEnd(QStringLiteral("No random numbers could be had for the X11 cookie."),
                   QStringLiteral("Internal error - Corvantel"), MB::OK | MB::IconError);
        return;
    }
    // Kept in binary for this side, while the server gets it as text: 16 bytes become 32
    // upper-case hex digits. OnFailure clears it again if the request is refused.
    x11Cookie = QByteArray(reinterpret_cast<const char *>(cookie), sizeof cookie);
    sshbuf fields;
    fields.PutString(QByteArray("MIT-MAGIC-COOKIE-1"));
    fields.PutString(x11Cookie.toHex().toUpper());
    state = SSHState::X11Requested;
    SendRequest(SSH1Msg::X11RequestForwarding, fields.ToByteArray());
}

void SSH::SendAgentRequestForwarding()
{
    state = SSHState::AgentRequested;
    SendRequest(SSH1Msg::AgentRequestForwarding);
}

void SSH::RunShellOrCommand()
{
    if (!haveCommand) {
        SendExecShell();
        return;
    }
    // Set before sending because SendExecCmd does not set it, and its callbacks run at once:
    // SendRaw would drop their bytes in any state other than Up.
    state = SSHState::Up;
    SendExecCmd();
}

// ---------------------------------------------------------------- log-in

void SSH::SendUser()
{
    if (!profile)
        return;
    // Asked when the name is empty, when the profile wants confirmation, or when this name was
    // already sent once. For authtype 2 one dialog takes both name and password; as
    // ConfirmUserPass is cleared below, AskPassword can then use the password without a second
    // prompt.
    if ((profile->flags & (ProfileFlag::ConfirmUserPass | ProfileFlag::UserNameSent)) || profile->username.isEmpty()) {
        const int answer = !interactor ? InteractorResult::Cancelled
                           : profile->authtype == 2
                               ? interactor->AskUserNameAndPassword(profile->username, profile->password,
                                                                    profile->host, profile)
                               : interactor->AskUserName(profile->username, profile->host, profile);
        if (answer == InteractorResult::Aborted) {
            questionAborted = true;
            return;
        }
        if (answer != InteractorResult::Answered) {
            EndOutput();
            return;
        }
    }
    profile->flags = (profile->flags | ProfileFlag::UserNameSent) & ~uint32_t(ProfileFlag::ConfirmUserPass);
    profile->usernameused = &profile->username;
    sshbuf fields;
    fields.PutString(ToCString(profile->username, profile));
    // SUCCESS to USER means that no further log-in is needed, and FAILURE that one is. Both are
    // handled under this state.
    state = SSHState::Authenticating;
    phase = SSH1Phase::UserSent;
    SendMessage(SSH1Msg::User, fields.ToByteArray());
}

void SSH::AskPassword()
{
    if (!profile)
        return;
    // PasswordSent is what makes a retry ask again: the first call may send the stored password
    // unseen, but after a refusal the flag is set and the user is prompted, with no limit on
    // attempts from this side.
    if ((profile->flags & (ProfileFlag::ConfirmUserPass | ProfileFlag::PasswordSent)) || profile->password.isEmpty()) {
        const int answer = interactor ? interactor->AskPassword(profile->password, profile->username, profile->host,
                                                                profile)
                                      : InteractorResult::Cancelled;
        if (answer == InteractorResult::Aborted) {
            questionAborted = true;
            return;
        }
        if (answer != InteractorResult::Answered) {
            EndOutput();
            return;
        }
    }
    profile->flags |= ProfileFlag::PasswordSent;
    QByteArray password = ToCString(profile->password, profile);
    sshbuf fields;
    fields.PutString(password);
    const QByteArray message = fields.ToByteArray();
    OPENSSL_cleanse(password.data(), size_t(password.size()));
    phase = SSH1Phase::AuthSent;
    if (flags & SSHFlag::NoIgnore) {
        SendMessage(SSH1Msg::AuthPassword, message);
        return;
    }
    // The password hides among IGNORE messages of every length up to N.
    const uint32_t length = uint32_t(message.size() - 4);
    uint32_t n = 32;
    while (n <= length)
        n *= 2;
    for (uint32_t i = 0; i < n; ++i) {
        if (i == length)
            SendMessage(SSH1Msg::AuthPassword, message);
        else
            SendIgnore(i);
    }
}

Keypair *SSH::ProfileKeypair()
{
    // Null covers no key chosen (id 0), a key that is gone from the list, and a key of another
    // type. Callers treat all three alike and fall back to the password.
    if (!profile || profile->ssh1keyid == 0)
        return nullptr;
    Keypair *keypair = GetKeypair(GetKeypairListPosition(int(profile->ssh1keyid), false));
    return keypair && keypair->type == KeypairType::Ssh1Rsa ? keypair : nullptr;
}

void SSH::SendAuthRsa()
{
    Keypair *keypair = ProfileKeypair();
    // The modulus is public, so the key can be offered while still locked; the passphrase is
    // needed only if the server answers with a challenge. GetKeyNumber's result is freed here once
    // written out.
    BIGNUM *n = keypair && keypair->ssh1Key ? GetKeyNumber(keypair->ssh1Key, "n") : nullptr;
    if (!n) {
        // No usable key pair: the password is the way in.
        profile->authtype = 2;
        AskPassword();
        return;
    }
    sshbuf fields;
    PutMpint1(fields, BnBytes(n), uint32_t(BN_num_bits(n)));
    BN_free(n);
    phase = SSH1Phase::RsaSent;
    SendMessage(SSH1Msg::AuthRsa, fields.ToByteArray());
    if (interactor)
        interactor->SetStatusText(QStringLiteral("Sent public key for RSA authentication..."));
}

bool SSH::OnAuthRsaChallenge(sshinbuf &in)
{
    BIGNUM *raw = nullptr;
    if (!in.GetMpint1(&raw)) {
        ShowAndEnd(QStringLiteral("The server sent a message that is too short."),
                   QStringLiteral("Protocol error - Corvantel"), MB::OK | MB::IconWarning);
        return false;
    }
    Bn challenge(raw);
    Keypair *keypair = ProfileKeypair();
    int decrypted = keypair ? KeyDecryptResult::Ok : KeyDecryptResult::Cancelled;
    // May open a passphrase prompt, during which the connection can end. That is why the state is
    // tested next, before anything more is sent.
    if (keypair && !keypair->decrypted)
        decrypted = keypair->Decrypt(interactor, profile->usernameused ? *profile->usernameused : profile->username,
                                     nullptr);
    if (decrypted == KeyDecryptResult::Aborted || state == SSHState::Finished) {
        questionAborted = true;
        return false;
    }
    if (!keypair || decrypted != KeyDecryptResult::Ok || !keypair->ssh1Key) {
        // The key cannot be used: answering nothing would leave the server
        // waiting for ever, so the password is asked instead.
        profile->authtype = 2;
        AskPassword();
        return true;
    }
    QByteArray cipherText = BnBytes(challenge.get());
    const int size = EVP_PKEY_get_size(keypair->ssh1Key);
    // The decryption expects exactly as many bytes as the modulus has, while BnBytes drops leading
    // zeros: a 127-byte challenge for a 128-byte key gets one zero in front. A longer one cannot
    // belong to this key and is emptied, which makes `ok` false.
    if (cipherText.size() > size)
        cipherText.clear();
    else
        cipherText.prepend(QByteArray(size - cipherText.size(), '\0'));
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(keypair->ssh1Key, nullptr);
    QByteArray plain(size, '\0');
    size_t plainLength = size_t(size);
    const bool ok = !cipherText.isEmpty() && ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, reinterpret_cast<uint8_t *>(plain.data()), &plainLength,
                                     reinterpret_cast<const uint8_t *>(cipherText.constData()),
                                     size_t(cipherText.size())) == 1 &&
                    plainLength == 32;
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    if (!ok) {
        OPENSSL_cleanse(plain.data(), size_t(plain.size()));
        ShowAndEnd(QStringLiteral("Corvantel has suffered an internal error.  This connection cannot proceed."),
                   QStringLiteral("Internal error - Corvantel"), MB::OK | MB::IconError);
        return false;
    }
    // The answer is a hash of the challenge and the session id. The decrypted challenge itself is
    // not sent, and the answer is of no use in a session with another id.
    const QByteArray response =
        Md5(plain.left(32) + QByteArray(reinterpret_cast<const char *>(sessionId), 16));
    OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    phase = SSH1Phase::AuthSent;
    SendMessage(SSH1Msg::AuthRsaResponse, response);
    return true;
}

// ---------------------------------------------------------------- terminal and shell

void SSH::SendRequestPty()
{
    QByteArray name = "vt100";
    uint32_t rows = 24, columns = 80;
    // A terminal type set in the profile comes before the emulator's own name. "vt100" with 24
    // rows and 80 columns is what a session without an emulator, such as a command session, asks
    // for.
    if (profile && (profile->flags2 & ProfileFlag2::CustomTermType) && !profile->termtypestring.isEmpty())
        name = ToCString(profile->termtypestring, profile);
    else if (emulator)
        name = emulator->GetTerminalName();
    if (emulator) {
        rows = uint32_t(emulator->GetRows());
        columns = uint32_t(emulator->GetColumns());
    }
    sshbuf fields;
    fields.PutString(name);
    fields.PutUint32(rows);
    fields.PutUint32(columns);
    fields.PutUint32(0);
    fields.PutUint32(109);
    fields.PutRaw(TerminalModes, int(sizeof TerminalModes));
    state = SSHState::PtyRequested;
    SendRequest(SSH1Msg::RequestPty, fields.ToByteArray());
}

void SSH::SendExecShell()
{
    // Changed before sending, because EXEC_SHELL gets no SUCCESS: the next thing from the server
    // may already be output, which only the Session phase accepts.
    phase = SSH1Phase::Session;
    SendMessage(SSH1Msg::ExecShell);
    flags |= SSHFlag::SessionUp;
    connected = true;
    state = SSHState::Up;
    SessionStarted();
    // A size that came before the shell ran is applied now. SessionUp and the Up state are set
    // above first, and the flag is cleared before the call, so the size is passed on once.
    if (pendingSize && pendingWidth != 0) {
        pendingSize = false;
        SetTerminalSize(pendingWidth, pendingHeight);
    }
}

void SSH::SendExecCmd()
{
    sshbuf fields;
    fields.PutString(command);
    phase = SSH1Phase::Session;
    SendMessage(SSH1Msg::ExecCmd, fields.ToByteArray());
    flags |= SSHFlag::SessionUp;
    connected = true;
    SessionStarted();
    if (dataCallback) {
        // Called through a copy, so the function object stays alive even if the callback replaces
        // or clears the member. The call with no data tells the owner that the command is running.
        const SSHDataCallback callback = dataCallback;
        callback(this, nullptr, 0, false);
    }
    if (writeCallback)
        PumpWriteCallback();
}

void SSH::SendExitConfirmation()
{
    // Cleared first: the command has ended, so its owner must not be asked for more input while
    // the connection closes.
    writeCallback = nullptr;
    SendMessage(SSH1Msg::ExitConfirmation);
    EndOutput();
}

void SSH::SendDebug(const QByteArray &text)
{
    sshbuf fields;
    fields.PutString(text);
    SendMessage(SSH1Msg::Debug, fields.ToByteArray());
}

// ---------------------------------------------------------------- session output

void SSH::SessionOutput(sshinbuf &in, bool extended)
{
    QByteArray data;
    if (!in.GetString(data))
        return;
    // No emulator means the output belongs to the owner of a command session. `extended` tells it
    // stderr from stdout; an emulator draws both the same way. The write callback is pumped after
    // output as well, so the owner can reply to what it just received.
    if (!emulator) {
        if (dataCallback && !data.isEmpty()) {
            const SSHDataCallback callback = dataCallback;
            callback(this, reinterpret_cast<const uint8_t *>(data.constData()), int(data.size()), extended);
        }
        if (writeCallback)
            PumpWriteCallback();
        return;
    }
    QByteArray answers;
    emulator->Receive(data.constData(), size_t(data.size()), answers);
    // Replies the emulator produced to queries in the output. They go through SendRaw, so they are
    // dropped once the input side has been shut down.
    if (!answers.isEmpty())
        SendRaw(reinterpret_cast<const uint8_t *>(answers.constData()), int(answers.size()));
    PaintAfterReceive(size_t(data.size()));
    RunLoginScript();
}

void SSH::RunLoginScript()
{
    RunScreenScript(scriptPosition, scriptCount);
}

// ---------------------------------------------------------------- session input

void SSH::SendStdin(const QByteArray &bytes)
{
    sshbuf fields;
    fields.PutString(bytes);
    SendMessage(SSH1Msg::StdinData, fields.ToByteArray());
}

void SSH::SendTyped(const QByteArray &bytes)
{
    // One message however often the key repeats.
    SendStdin(bytes);
}

int32_t SSH::SendRaw(const uint8_t *bytes, int count)
{
    // Returns 0 when nothing was taken, otherwise the full count; there are no partial writes for
    // a caller to continue.
    if (!bytes || count <= 0 || state != SSHState::Up || !(flags & SSHFlag::SessionUp))
        return 0;
    SendStdin(QByteArray(reinterpret_cast<const char *>(bytes), count));
    return count;
}

void SSH::SendString(const char16_t *text)
{
    if (!text || state != SSHState::Up || !(flags & SSHFlag::SessionUp))
        return;
    JumpToBottom();
    const QByteArray bytes = ToCString(text, profile);
    // Long text, such as a paste, goes out in pieces of at most 255 bytes: 600 bytes become 255,
    // 255 and 90. The split is by bytes, so one multi-byte character may be spread over two
    // messages.
    for (qsizetype at = 0; at < bytes.size(); at += 255)
        SendStdin(bytes.mid(at, 255));
}

void SSH::Shutdown()
{
    // Before the session is up there is no input side to end.
    if (state != SSHState::Up || !(flags & SSHFlag::SessionUp))
        return;
    // From here SendRaw, SendString and SendKeepAlive do nothing, and a second Shutdown returns
    // early, so EOF is sent once. The server's output is still accepted, because the phase stays
    // at Session.
    state = SSHState::Closed;
    SendMessage(SSH1Msg::Eof);
    hasTerminal = false;
}

void SSH::SendKeepAlive()
{
    // The keep-alive is an IGNORE message, so nothing is sent for a server marked as not coping
    // with those.
    if (flags & SSHFlag::NoIgnore)
        return;
    if (state == SSHState::Up && (flags & SSHFlag::SessionUp))
        SendIgnore(0);
}
