#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>

// Slows down whoever guesses pairing codes: a few wrong codes a minute cost nothing (a person
// mistyping), more make each next try wait, twice as long as the one before, per client and
// over all clients together. The free ones come back at their rate, but once a client is past
// them every wrong code doubles its wait until the longest wait has passed without one: waiting
// out one wait buys no fresh batch.
//
// The wait of all clients together stops only clients that have guessed wrong, and those that
// cannot be told apart (anonymous ones): a fresh client, admitted with admit() and without a wrong
// code since, has its code looked at whatever others did, so guessing never locks out a page that
// was not guessing. As a guesser could make itself fresh clients, admit() lets clients in fresh at
// the overall rate only while all clients are made to wait; beyond it a new client waits with the
// rest. Main thread only; time comes from the clock it is given, so tests run on virtual time.
struct GuessLimits {
    int freeGuesses;                       // wrong codes in a row that cost nothing
    std::chrono::milliseconds refill;      // one of them comes back this often
    std::chrono::milliseconds firstWait;   // after the free ones; doubles with every wrong code
    std::chrono::milliseconds longestWait;
};

class GuessThrottle {
public:
    using Clock = std::function<std::chrono::milliseconds()>; // monotonic
    using Limits = GuessLimits;
    // Five a minute for one page; twenty a minute for all of them together.
    static constexpr Limits PerClient{5, std::chrono::milliseconds(12'000), std::chrono::milliseconds(5'000),
                                      std::chrono::milliseconds(15 * 60'000)};
    static constexpr Limits Overall{20, std::chrono::milliseconds(3'000), std::chrono::milliseconds(2'000),
                                    std::chrono::milliseconds(15 * 60'000)};
    // Clients remembered at most, fresh ones and guessing ones each; beyond, the one idle longest
    // is forgotten (a forgotten fresh client is no longer fresh; a forgotten guesser's wrong codes
    // still count overall).
    static constexpr std::size_t MaxClients = 1024;

    explicit GuessThrottle(Clock clock) : m_clock(std::move(clock)) {}

    // A new client (a page that just got its cookie). True: it is fresh; false: it came while
    // everyone waits and the fresh ones of the moment are used up, so it waits with the rest.
    bool admit(const QString &client);
    // How long `client` must wait before its next guess is even looked at; zero: it may guess.
    std::chrono::milliseconds waitFor(const QString &client) const;
    void wrongGuess(const QString &client);
    void rightGuess(const QString &client);

private:
    struct Bucket {
        double wrong = 0; // wrong codes (or admissions) not yet forgiven
        int over = 0;     // wrong codes beyond the free ones since the last long quiet
        std::chrono::milliseconds since{0};
        std::chrono::milliseconds until{0}; // no guess looked at before this
    };
    static double forgiven(const Bucket &bucket, const Limits &limits, std::chrono::milliseconds now);
    static void addWrong(Bucket &bucket, const Limits &limits, std::chrono::milliseconds now);

    Clock m_clock;
    Bucket m_overall;
    Bucket m_admissions; // fresh clients let in while everyone waits, at the overall rate
    std::map<QString, Bucket> m_clients;
    QSet<QString> m_fresh;
    QStringList m_freshOrder; // oldest first
};
