// A server for a whole test program: made by the first test that needs it,
// stopped after the last. `Server` has Start() (false with `error` set) and
// Running().
#pragma once

#include "protocols/Sshpubkey.h"

#include <gtest/gtest.h>

#include <QString>

#include <cstdio>
#include <memory>

namespace cvtest {

template <class Server> class LazyServer : public ::testing::Environment {
public:
    Server *Get()
    {
        if (!server) {
            server = std::make_unique<Server>();
            if (!server->Start())
                std::fprintf(stderr, "sshd: %s\n", qPrintable(server->error));
        }
        return server->Running() ? server.get() : nullptr;
    }
    void TearDown() override
    {
        server.reset();
        FreeKeypairs();
    }

private:
    std::unique_ptr<Server> server;
};

} // namespace cvtest
