#include "smtp/SaslMechanism.h"

namespace quor {
namespace {

struct Named {
    SaslMechanism mechanism;
    const tchar* name;
};

// In the order of preference; the OAuth mechanisms only when asked for.
constexpr Named kMechanisms[] = {
    {SaslMechanism::ScramSha256, QT("SCRAM-SHA-256")}, {SaslMechanism::ScramSha1, QT("SCRAM-SHA-1")},
    {SaslMechanism::Plain, QT("PLAIN")},               {SaslMechanism::Login, QT("LOGIN")},
    {SaslMechanism::CramMd5, QT("CRAM-MD5")},          {SaslMechanism::XOAuth2, QT("XOAUTH2")},
    {SaslMechanism::OAuthBearer, QT("OAUTHBEARER")},
};
constexpr size_t kPreferred = 5;

tchar Upper(tchar c) { return c >= QT('a') && c <= QT('z') ? static_cast<tchar>(c - 32) : c; }

bool EqualNoCase(tstring_view a, tstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Upper(a[i]) != Upper(b[i])) return false;
    }
    return true;
}

}  // namespace

SaslMechanismSet SaslMechanismSet::FromAuthWords(tstring_view words) {
    SaslMechanismSet set;
    size_t at = 0;
    while (at < words.size()) {
        size_t end = words.find_first_of(QT(" ="), at);
        if (end == tstring_view::npos) end = words.size();
        if (const auto mechanism = ParseSaslMechanism(words.substr(at, end - at)))
            set.Add(*mechanism);
        at = end + 1;
    }
    return set;
}

std::optional<SaslMechanism> ParseSaslMechanism(tstring_view name) {
    for (const Named& one : kMechanisms) {
        if (EqualNoCase(name, one.name)) return one.mechanism;
    }
    return std::nullopt;
}

const tchar* SaslMechanismName(SaslMechanism mechanism) {
    for (const Named& one : kMechanisms) {
        if (one.mechanism == mechanism) return one.name;
    }
    return QT("");
}

std::optional<SaslMechanism> ChooseSaslMechanism(const SaslMechanismSet& offered,
                                                 std::optional<SaslMechanism> requested) {
    if (requested) return offered.Has(*requested) ? requested : std::nullopt;
    for (size_t i = 0; i < kPreferred; ++i) {
        if (offered.Has(kMechanisms[i].mechanism)) return kMechanisms[i].mechanism;
    }
    return std::nullopt;
}

}  // namespace quor
