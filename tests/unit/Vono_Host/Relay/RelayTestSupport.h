#pragma once

#include "Platform/Clock/FakeClock.h"
#include "Platform/Crypto/FakeRandomSource.h"
#include "Platform/Defaults/FakeDefaults.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "Platform/Net/FakeNetSession.h"
#include "Vono_Host/App/Constants.h"
#include "Vono_Host/Relay/RelayClient.h"

#include <QJsonDocument>
#include <QJsonObject>

// A relay client over fakes, with a delegate that records what it hears.
class RecordingRelayDelegate : public QObject, public vono::RelayClient::Delegate {
public:
    std::vector<vono::RelayClient::PresenceState> states;
    QStringList invites;

    void relayClientPresenceStateDidChange(vono::RelayClient &, const vono::RelayClient::PresenceState &state) override
    {
        states.push_back(state);
    }
    void relayClientDidReceiveInvite(vono::RelayClient &, const QString &sessionId) override
    {
        invites << sessionId;
    }
};

struct RelayFixture {
    platform::FakeNetSession net;
    platform::FakeDefaults defaults;
    platform::FakeKeychain keychain;
    platform::FakeClock clock;
    platform::FakeRandomSource random;
    RecordingRelayDelegate delegate;
    vono::RelayClient client{{net, defaults, keychain, clock, random},
                             QUrl(QStringLiteral("https://relay.example.test")), vono::Constants::appIdentifier()};

    RelayFixture() { client.setDelegate(&delegate); }
    // A closed socket wakes its pending receive from the event loop: let that run, so the
    // listening coroutine ends and lets go of the socket before the fakes go away.
    ~RelayFixture()
    {
        client.closePresence();
        platform::FakeClock::flush();
    }

    static platform::Expected<platform::HttpResponse, platform::Error> reply(int status, const QByteArray &body)
    {
        return platform::HttpResponse{status, {}, body};
    }
};
