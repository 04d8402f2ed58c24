/*
 * Picks the Russian text a person sees for a failure or a cancel code. Both failure functions test
 * causes in a fixed order, transport first, then the local store, then cryptography, and the first
 * match wins, so a vague text is reached only when nothing sharper fits. Recovery texts are
 * lower-case fragments without a closing full stop, while verification texts are whole sentences;
 * the transport wording is shared and reshaped for the second use.
 */
#include "security/failure_texts.h"

#include "matrix/core/error.h"
#include "matrix/crypto/verification/verification.h"

namespace kivo::security {

namespace {

// What the connection or the server did, when that is the cause; empty otherwise.
std::string transport_text(const Error& e) {
    if (mx::is_kind(e, mx::ErrorKind::Network) || mx::is_kind(e, mx::ErrorKind::Timeout))
        return "нет связи с сервером. Проверьте подключение и попробуйте ещё раз";
    if (mx::is_kind(e, mx::ErrorKind::Cancelled)) return "сеанс уже завершён. Войдите снова и повторите";
    // A NotFound answer is not counted as a server fault: the result stays empty and the caller
    // goes on to its own cases.
    if (const mx::HttpFailure* f = mx::http_of(e); f && !mx::is_kind(e, mx::ErrorKind::NotFound)) {
        // Either sign is enough, so a lost session is recognised by the error code even when the
        // status is not 401.
        if (f->status == 401 || f->errcode == "M_UNKNOWN_TOKEN")
            return "сеанс на сервере больше не действует. Выйдите и войдите снова";
        return "сервер сейчас не отвечает как нужно. Попробуйте ещё раз через минуту";
    }
    return {};
}

// Raises the first letter by editing its UTF-8 bytes; other first letters, including ё (0xD1
// 0x91), stay as they are.
std::string sentence(std::string text) {
    // A lower-case Cyrillic first letter is two bytes, 0xD0 0xB0..0xBF or 0xD1 0x80..0x8F.
    if (text.size() >= 2) {
        auto b0 = static_cast<unsigned char>(text[0]);
        auto b1 = static_cast<unsigned char>(text[1]);
        // Same lead byte for both cases: н is 0xD0 0xBD and becomes 0xD0 0x9D, Н.
        if (b0 == 0xD0 && b1 >= 0xB0 && b1 <= 0xBF) text[1] = static_cast<char>(b1 - 0x20);
        else if (b0 == 0xD1 && b1 >= 0x80 && b1 <= 0x8F) {
            // The capitals of р to я sit under the other lead byte, so both bytes change: с, 0xD1
            // 0x81, becomes 0xD0 0xA1, С.
            text[0] = static_cast<char>(0xD0);
            text[1] = static_cast<char>(b1 + 0x20);
        }
    }
    return text;
}

}  // namespace

std::string recovery_failure_text(const Error& e) {
    if (auto t = transport_text(e); !t.empty()) return t;
    if (mx::is_kind(e, mx::ErrorKind::Store))
        return "ключи не удалось сохранить на этом устройстве. Перезапустите программу и попробуйте ещё раз";
    // An error without a crypto code counts as Other and leaves through default, to be judged by
    // its kind below.
    switch (mx::crypto_error_of(e).value_or(mx::CryptoError::Other)) {
        case mx::CryptoError::NoDefaultKey:
            return "на сервере нет хранилища ключей, которое он открывает. Подтвердите вход с другого вашего "
                   "устройства";
        case mx::CryptoError::InvalidRecoveryKey:
            return "это не ключ восстановления. Проверьте, что он введён целиком и без лишних знаков; если он из "
                   "файла, файл мог повредиться";
        case mx::CryptoError::WrongRecoveryKey:
            return "ключ от другого хранилища. Найдите ключ, сохранённый последним, или подтвердите вход с другого "
                   "устройства";
        case mx::CryptoError::KeyMismatch:
            return "ключи аккаунта на сервере сменились после того, как был создан этот ключ. Подтвердите вход с "
                   "другого устройства";
        default: break;
    }
    if (mx::is_kind(e, mx::ErrorKind::Crypto) || mx::is_kind(e, mx::ErrorKind::Json))
        return "хранилище ключей на сервере повреждено. Подтвердите вход с другого устройства";
    return "ключ не удалось проверить. Попробуйте ещё раз";
}

std::string verification_failure_text(const Error& e) {
    // Must come first: an error without a library kind would match nothing below and lose its own
    // text to the generic last line.
    if (!mx::kind_of(e)) return e.display();
    if (auto t = transport_text(e); !t.empty()) return sentence(t) + ".";
    if (mx::is_kind(e, mx::ErrorKind::Store))
        return "Состояние подтверждения не удалось сохранить на этом устройстве. Перезапустите программу и "
               "попробуйте ещё раз.";
    if (mx::is_kind(e, mx::ErrorKind::Crypto))
        return "Не удалось зашифровать сообщение для другого устройства. Попробуйте ещё раз или используйте ключ "
               "восстановления.";
    return "Подтверждение сейчас не получилось. Попробуйте ещё раз или используйте ключ восстановления.";
}

// Who cancelled matters only for kUser. A code not listed here, kMismatchedSas among them, gets
// the last text; SecurityService::on_change picks its own text for that one before calling.
std::string cancellation_text(std::string_view code, bool cancelled_by_us) {
    namespace cc = mx::crypto::cancel_code;
    if (code == cc::kUser)
        return cancelled_by_us ? "Вы отменили подтверждение." : "Подтверждение отменено на другом устройстве.";
    if (code == cc::kTimeout) return "Время на подтверждение вышло. Попробуйте ещё раз.";
    if (code == cc::kAccepted) return "Запрос уже принят на другом вашем устройстве.";
    if (code == cc::kUnknownMethod)
        return "Другое устройство не умеет сравнивать эмодзи. Используйте ключ восстановления.";
    if (code == cc::kKeyMismatch || code == cc::kMismatchedCommitment)
        return "Ключи устройств не сошлись, и подтверждение прервано ради безопасности. Попробуйте ещё раз или "
               "используйте ключ восстановления.";
    return "Подтверждение прервано: устройства не поняли друг друга. Попробуйте ещё раз.";
}

}  // namespace kivo::security
