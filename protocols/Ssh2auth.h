// User authentication of one SSH-2 connection (RFC 4252, RFC 4256): the
// "ssh-userauth" service, "none", password, keyboard-interactive and public
// key, with the fall-back to automatic authentication and the login banner.
// It sends through its client, as the transport's client does, and asks the
// user through the engine's interactor.
#pragma once

#include "protocols/Sshbuf.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

class Interactor;
class Keypair;
struct _conprofile;

// Message numbers of the transport and of the layers above it.
struct SSH2Messages {
    enum : uint8_t {
        MsgDisconnect = 1, MsgIgnore = 2, MsgUnimplemented = 3, MsgDebug = 4, MsgServiceRequest = 5,
        MsgServiceAccept = 6, MsgExtInfo = 7, MsgKexInit = 20, MsgNewKeys = 21, MsgKexDhInit = 30, MsgKexDhReply = 31,
        MsgUserAuthRequest = 50, MsgUserAuthFailure = 51, MsgUserAuthSuccess = 52, MsgUserAuthBanner = 53,
        MsgUserAuthPkOk = 60, MsgUserAuthInfoRequest = 60, MsgUserAuthInfoResponse = 61,
        MsgGlobalRequest = 80, MsgRequestSuccess = 81, MsgRequestFailure = 82, MsgChannelOpen = 90,
        MsgChannelOpenConfirmation = 91, MsgChannelOpenFailure = 92, MsgChannelWindowAdjust = 93,
        MsgChannelData = 94, MsgChannelExtendedData = 95, MsgChannelEof = 96, MsgChannelClose = 97,
        MsgChannelRequest = 98, MsgChannelSuccess = 99, MsgChannelFailure = 100,
    };
    // A message the engine did not ask for (a PK_OK without a query, a
    // channel number that names no channel, a zero maximum packet).
    static constexpr int UnexpectedMessage = 505;
};

class SSH2UserAuth : public SSH2Messages {
public:
    // The engine below and beside authentication.
    class Client {
    public:
        virtual ~Client() = default;
        // Sends one message through the transport.
        virtual bool SendPacket(const sshbuf &message, const uint8_t *tail, uint32_t tailLength) = 0;
        // Records a failure number unless one is recorded already; false.
        virtual bool Fail(int number) = 0;
        // The user declined to go on: the connection ends from this side.
        virtual bool CloseConnection() = 0;
        // The server broke the protocol: the connection ends at once.
        virtual void AbortConnection(uint32_t reason) = 0;
        // A question to the user was closed under it (its connection is
        // gone): nothing more of the log-in happens. True.
        virtual bool QuestionAborted() = 0;
        // The log-in cannot go on, for a reason the user is told: the
        // connection ends at once.
        virtual void RefuseLogIn(const QString &why) = 0;
        // The server accepted the user: delayed compression may start.
        virtual void UserAccepted() = 0;
        // After the user has been told: the forwards and the session start.
        virtual bool StartConnection() = 0;
    };

    // The references are the engine's own fields, read when needed: the
    // profile and the user's interactor, the server's deviation bits,
    // whether a dialog outlived the engine's Finish, whether the session
    // runs a shell, and the key exchange's session identifier.
    SSH2UserAuth(Client &client, _conprofile *const &profile, Interactor *const &interactor,
                 const uint32_t &compatibility, const bool &finishDeferred, const bool &shellWanted,
                 const QByteArray &sessionId);
    SSH2UserAuth(const SSH2UserAuth &) = delete;
    SSH2UserAuth &operator=(const SSH2UserAuth &) = delete;

    // Asks for the "ssh-userauth" service once the first keys are in use.
    bool SendServiceRequest();
    bool OnServiceAccept(sshinbuf &in);
    // Takes the messages 50 to 79; `handled` cleared for a number it does
    // not know.
    bool OnMessage(uint8_t number, sshinbuf &in, bool &handled);

    bool ServiceAccepted() const { return serviceAccepted; }
    // The signature algorithms the server named in its "server-sig-algs"
    // extension (RFC 8308).
    void SetServerSignatureAlgorithms(const QList<QByteArray> &algorithms)
    {
        serverSignatureAlgorithms = algorithms;
        serverListsSignatures = true;
    }
    // The algorithm an RSA key pair signs with: "rsa-sha2-512" or
    // "rsa-sha2-256" when the server lists one, "ssh-rsa" when it lists
    // neither or sent no list.
    QByteArray RsaSignatureAlgorithm() const;
    bool IsAuthenticated() const { return authenticated; }
    // A request of ours waits for the server's answer: only then may a
    // USERAUTH_SUCCESS, FAILURE, PK_OK or INFO_REQUEST come.
    bool RequestOutstanding() const { return requestsOutstanding > 0; }

    // Signs a 20-byte SHA-1 digest; with `withType` the blob is the wire
    // form (string type, string signature), else the raw signature. The
    // agent forward signs with them too. `algorithm` "rsa-sha2-256" or
    // "rsa-sha2-512" makes an RSA key sign a digest of that hash under that
    // name instead.
    bool SignWithKeypair(const uint8_t *digest, size_t length, sshbuf &out, Keypair *keypair, bool withType,
                         const QByteArray &algorithm = QByteArray());
    bool HashAndSign(const uint8_t *data, size_t length, sshbuf &out, Keypair *keypair, bool withType,
                     const QByteArray &algorithm = QByteArray());

private:
    friend struct SSH2FuzzAccess;

    // Every USERAUTH_REQUEST is counted until the server answers it.
    bool SendPacket(const sshbuf &message)
    {
        if (message.GetLength() > 0 && message.GetData()[0] == MsgUserAuthRequest)
            ++requestsOutstanding;
        return client.SendPacket(message, nullptr, 0);
    }
    bool Fail(int number) { return client.Fail(number); }
    bool CloseConnection() { return client.CloseConnection(); }
    void AbortConnection(uint32_t reason) { client.AbortConnection(reason); }

    bool StartUserAuth();
    bool SendAuthNone();
    bool SendAuthPassword();
    bool SendAuthKeyboardInteractive();
    bool SendAuthPublicKeyQuery();
    bool SendAuthPublicKeySigned();
    bool EnsureUserName();
    bool SendInfoResponse(const QStringList &answers);
    bool OnUserAuthFailure(sshinbuf *in);
    bool OnUserAuthSuccess();
    bool OnUserAuthBanner(sshinbuf &in);
    bool OnUserAuthInfoRequest(sshinbuf &in);
    bool OnUserAuthPkOk();
    // A USERAUTH_REQUEST up to and including the method name.
    bool PutUserAndService(sshbuf &message, const char *method);
    bool AskAutomatic(const QString &text, const QString &caption);
    bool FallBackToAutomatic();

    Client &client;
    _conprofile *const &profile;
    Interactor *const &interactor;
    const uint32_t &compatibility;
    const bool &finishDeferred;
    const bool &shellWanted;
    const QByteArray &sessionId;

    bool serviceAccepted = false;
    bool noneSent = false;
    bool keyboardInteractive = false;
    bool publicKeyQuerySent = false;
    // A query waits for its PK_OK or failure.
    bool publicKeyQueryOutstanding = false;
    bool firstInfoRequest = true;
    bool authenticated = false;
    int requestsOutstanding = 0;
    Keypair *selectedKeypair = nullptr;
    QByteArray selectedAlgorithm;
    QByteArray selectedBlob;
    QList<QByteArray> serverSignatureAlgorithms;
    bool serverListsSignatures = false;
};
