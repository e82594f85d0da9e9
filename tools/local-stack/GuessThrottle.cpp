#include "GuessThrottle.h"

#include <algorithm>
#include <cmath>

using std::chrono::milliseconds;

double GuessThrottle::forgiven(const Bucket &bucket, const Limits &limits, milliseconds now)
{
    const double back = double((now - bucket.since).count()) / double(limits.refill.count());
    return std::max(0.0, bucket.wrong - std::max(0.0, back));
}

void GuessThrottle::addWrong(Bucket &bucket, const Limits &limits, milliseconds now)
{
    if (now - bucket.since > limits.longestWait)
        bucket.over = 0;
    bucket.wrong = forgiven(bucket, limits, now) + 1;
    bucket.since = now;
    // Once past the free ones, every wrong code waits until a long quiet: the free ones coming
    // back during a wait must not buy a guesser a fresh batch.
    if (bucket.over == 0 && std::ceil(bucket.wrong - 1e-9) <= limits.freeGuesses)
        return;
    ++bucket.over;
    // Doubling from the first wait, capped; the exponent is capped too so it cannot overflow.
    const double wait = double(limits.firstWait.count()) * std::exp2(std::min(bucket.over - 1, 30));
    bucket.until = now + milliseconds(qint64(std::min(wait, double(limits.longestWait.count()))));
}

bool GuessThrottle::admit(const QString &client)
{
    const milliseconds now = m_clock();
    if (m_overall.until > now) {
        if (std::ceil(forgiven(m_admissions, Overall, now) + 1 - 1e-9) > Overall.freeGuesses)
            return false;
        m_admissions.wrong = forgiven(m_admissions, Overall, now) + 1;
        m_admissions.since = now;
    }
    if (!m_fresh.contains(client)) {
        m_fresh.insert(client);
        m_freshOrder.append(client);
        while (std::size_t(m_freshOrder.size()) > MaxClients)
            m_fresh.remove(m_freshOrder.takeFirst());
    }
    return true;
}

milliseconds GuessThrottle::waitFor(const QString &client) const
{
    const milliseconds now = m_clock();
    milliseconds until = m_fresh.contains(client) ? milliseconds(0) : m_overall.until;
    if (const auto found = m_clients.find(client); found != m_clients.end())
        until = std::max(until, found->second.until);
    return std::max(milliseconds(0), until - now);
}

void GuessThrottle::wrongGuess(const QString &client)
{
    const milliseconds now = m_clock();
    // One wrong code and a client is fresh no more: from now on it waits with everyone.
    if (m_fresh.remove(client))
        m_freshOrder.removeOne(client);
    addWrong(m_overall, Overall, now);
    if (m_clients.size() >= MaxClients && !m_clients.contains(client)) {
        const auto idlest = std::min_element(m_clients.begin(), m_clients.end(),
                                             [](const auto &a, const auto &b) { return a.second.since < b.second.since; });
        m_clients.erase(idlest);
    }
    addWrong(m_clients[client], PerClient, now);
}

void GuessThrottle::rightGuess(const QString &client)
{
    m_clients.erase(client);
}
