#include "smtp/SaslClient.h"

#include "platform/SystemCalls.h"

namespace quor {
namespace {

bool IsScram(SaslMechanism mechanism) {
    return mechanism == SaslMechanism::ScramSha256 || mechanism == SaslMechanism::ScramSha1;
}

bool IsOAuth(SaslMechanism mechanism) {
    return mechanism == SaslMechanism::XOAuth2 || mechanism == SaslMechanism::OAuthBearer;
}

}  // namespace

SaslClient::SaslClient(SaslMechanism mechanism, std::string_view user, std::string_view secret)
    : mechanism_(mechanism), user_(user), secret_(secret) {
    if (IsScram(mechanism)) {
        scram_ = std::make_unique<ScramClient>(mechanism == SaslMechanism::ScramSha256
                                                   ? sys::HashAlgorithm::Sha256
                                                   : sys::HashAlgorithm::Sha1);
    }
}

SaslClient::~SaslClient() = default;

bool SaslClient::InitialResponse(std::string& out, bool& hasResponse) {
    out.clear();
    hasResponse = true;
    constexpr std::string_view kBearer = "auth=Bearer ";
    switch (mechanism_) {
        case SaslMechanism::Plain:
            // Built in place, so that no temporary copy of the password is left.
            out.reserve(user_.size() + secret_.size() + 2);
            out.append(1, '\0').append(user_).append(1, '\0').append(secret_);
            return true;
        case SaslMechanism::Login:
        case SaslMechanism::CramMd5:
            hasResponse = false;
            return true;
        case SaslMechanism::ScramSha256:
        case SaslMechanism::ScramSha1:
            if (scram_->ClientFirst(user_, out)) return true;
            failure_ = scram_->LastFailure();
            return false;
        case SaslMechanism::XOAuth2:
            out.reserve(user_.size() + secret_.size() + 5 + kBearer.size() + 3);
            out.append("user=").append(user_).append(1, '\x01').append(kBearer);
            out.append(secret_).append("\x01\x01");
            return true;
        case SaslMechanism::OAuthBearer: {
            const std::string name = SaslName(user_);
            out.reserve(name.size() + secret_.size() + 5 + kBearer.size() + 3);
            out.append("n,a=").append(name).append(",\x01").append(kBearer);
            out.append(secret_).append("\x01\x01");
            return true;
        }
    }
    return false;
}

int SaslClient::ExpectedCode() const {
    switch (mechanism_) {
        case SaslMechanism::Login:
            return step_ < 2 ? 334 : 235;
        case SaslMechanism::CramMd5:
            return step_ < 1 ? 334 : 235;
        case SaslMechanism::ScramSha256:
        case SaslMechanism::ScramSha1:
            return step_ < 2 ? 334 : 235;
        default:
            return 235;
    }
}

bool SaslClient::TakesErrorChallenge() const { return IsOAuth(mechanism_) && step_ == 0; }

bool SaslClient::Respond(std::string_view challenge, std::string& out) {
    out.clear();
    const int step = step_++;
    switch (mechanism_) {
        case SaslMechanism::Login:
            // The prompts ("Username:", "Password:") say nothing the order does not.
            out.assign(step == 0 ? user_ : secret_);
            return true;
        case SaslMechanism::CramMd5: {
            unsigned char mac[sys::kMaxDigestSize] = {};
            if (!sys::SystemCalls().HmacData(sys::HashAlgorithm::Md5, secret_.data(),
                                             secret_.size(), challenge.data(), challenge.size(),
                                             mac)) {
                failure_ = ScramClient::Failure::Crypto;
                return false;
            }
            constexpr char kHex[] = "0123456789abcdef";
            out.reserve(user_.size() + 1 + 32);
            out.assign(user_).append(1, ' ');
            for (size_t i = 0; i < sys::DigestSize(sys::HashAlgorithm::Md5); ++i) {
                out += kHex[mac[i] >> 4];
                out += kHex[mac[i] & 15];
            }
            return true;
        }
        case SaslMechanism::ScramSha256:
        case SaslMechanism::ScramSha1:
            if (step == 0 && scram_->ClientFinal(challenge, secret_, out)) return true;
            if (step == 1 && scram_->VerifyServerFinal(challenge)) {
                serverVerified_ = true;
                return true;
            }
            failure_ = step > 1 ? ScramClient::Failure::Malformed : scram_->LastFailure();
            errorDetail_ = scram_->Detail();
            return false;
        case SaslMechanism::XOAuth2:
        case SaslMechanism::OAuthBearer:
            errorDetail_.assign(challenge);
            if (mechanism_ == SaslMechanism::OAuthBearer) out.assign(1, '\x01');
            return true;
        case SaslMechanism::Plain:
            break;
    }
    failure_ = ScramClient::Failure::Malformed;
    return false;
}

bool SaslClient::MayComplete() const { return !scram_ || serverVerified_; }

ScramClient::Failure SaslClient::Failure() const { return failure_; }

const std::string& SaslClient::ErrorDetail() const { return errorDetail_; }

}  // namespace quor
