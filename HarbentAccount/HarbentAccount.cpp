/*
 * Checks account identifiers, maps sign-in providers to and from the identity service's spellings,
 * and converts accounts to and from JSON. providerFromRaw searches the same spellings rawValue
 * produces, so the two are inverse for all five providers. fromJson reads through
 * HarbentJSON::Reader and reports a failure as text, while toJson writes the same member names
 * back, so an account produced by fromJson survives a round trip.
 */
#include "HarbentAccount/HarbentAccount.h"

#include "HarbentAccount/HarbentJSON.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace harbent {

bool HarbentAccountID::isWellFormed() const
{
    // \z, not $: "$" would also accept a trailing line break.
    static const QRegularExpression pattern(QStringLiteral(
        "\\Aha_[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\z"));
    return pattern.match(raw).hasMatch();
}

QString rawValue(HarbentProvider provider)
{
    switch (provider) {
    case HarbentProvider::password:
        return QStringLiteral("password");
    case HarbentProvider::emailLink:
        return QStringLiteral("email-link");
    case HarbentProvider::google:
        return QStringLiteral("google.com");
    case HarbentProvider::apple:
        return QStringLiteral("apple.com");
    case HarbentProvider::passkey:
        return QStringLiteral("passkey");
    }
    // Reached only for a value outside the enumerators.
    return {};
}

std::optional<HarbentProvider> providerFromRaw(const QString &raw)
{
    for (HarbentProvider provider : {HarbentProvider::password, HarbentProvider::emailLink,
                                     HarbentProvider::google, HarbentProvider::apple,
                                     HarbentProvider::passkey}) {
        // Matching is exact and case-sensitive, so "Google.com" gives none.
        if (rawValue(provider) == raw)
            return provider;
    }
    return std::nullopt;
}

QJsonObject HarbentAccount::toJson() const
{
    QJsonObject object{{QStringLiteral("harbent_account_id"), harbentAccountId.raw},
                       {QStringLiteral("email_primary"), emailPrimary}};
    if (providers) {
        QJsonArray list;
        for (HarbentProvider provider : *providers)
            list.append(rawValue(provider));
        object.insert(QStringLiteral("providers"), list);
    }
    return object;
}

platform::Expected<HarbentAccount, QString> HarbentAccount::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return platform::Unexpected{QStringLiteral("account: not an object")};
    HarbentJSON::Reader reader(value.toObject());
    HarbentAccount account;
    account.harbentAccountId.raw = reader.string(QStringLiteral("harbent_account_id"));
    account.emailPrimary = reader.string(QStringLiteral("email_primary"));
    // An absent providers member leaves none, while a present member that is not an array is an
    // error rather than none.
    if (!reader.isAbsent(QStringLiteral("providers"))) {
        const QJsonValue list = reader.raw(QStringLiteral("providers"));
        if (!list.isArray())
            return platform::Unexpected{QStringLiteral("providers: not an array")};
        account.providers.emplace();
        // One unknown or non-string entry fails the whole account, not just that entry.
        for (const QJsonValue &item : list.toArray()) {
            const auto provider = providerFromRaw(item.toString());
            if (!item.isString() || !provider)
                return platform::Unexpected{QStringLiteral("providers: unknown provider")};
            account.providers->append(*provider);
        }
    }
    // Checked last, so a providers error is reported ahead of a missing or mistyped id or email.
    if (!reader.ok())
        return platform::Unexpected{reader.error()};
    return account;
}

} // namespace harbent
