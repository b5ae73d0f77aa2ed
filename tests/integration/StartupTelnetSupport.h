// inetutils telnetd on loopback for the whole-program tests, with a script
// as its log-in program, and the stored profile that connects to it.
#pragma once

#include "core/Profile.h"
#include "core/Profiles.h"
#include "support/Peer.h"

#include <QFile>

#include <functional>

namespace cvtest {

struct TelnetdWithScript {
    explicit TelnetdWithScript(const QByteArray &scriptText) : peer(QStringLiteral("/usr/bin/socat"))
    {
        const QString script = peer.writeFile(QStringLiteral("script.sh"), scriptText);
        QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
        port = FreePort();
        ok = peer.start({QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                         QStringLiteral("EXEC:/usr/sbin/telnetd -E %1,nofork").arg(script)},
                        port);
    }

    // Stores a tree whose first profile connects here; `more` may add to the
    // tree before it is saved. The profile's id, or 0 when the tree was not
    // saved.
    uint32_t StoreProfile(uint32_t extraFlags, const std::function<void(_conprofile *first)> &more = {})
    {
        _conprofile *root = NewProfile(true);
        _conprofile *p = NewProfile(true);
        p->name = QStringLiteral("loopback telnetd");
        p->host = QStringLiteral("127.0.0.1");
        p->port = port;
        p->protocol = Protocols::Telnet;
        p->flags = (p->flags | extraFlags) & ~ProfileFlag::DontAllowConnection;
        p->parent = root;
        root->firstchild = p;
        if (more)
            more(p);
        const uint32_t id = SaveProfiles(nullptr, root, root) ? p->id : 0;
        FreeProfiles(root);
        return id;
    }

    Peer peer;
    quint16 port = 0;
    bool ok = false;
};

} // namespace cvtest
