#include "testkit/whisper_model.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace halyard::testkit {

namespace {

// Model sizes: the smallest the server accepts that still has every tensor kind.
constexpr std::int32_t n_vocab = 51864;      // the English-only vocabulary size
constexpr std::int32_t n_words = 50256;      // ordinary tokens; the special ones follow them
constexpr std::int32_t n_audio_ctx = 1500;   // 30 s of mel frames after the convolutions
constexpr std::int32_t n_text_ctx = 448;
constexpr std::int32_t n_state = 64;
constexpr std::int32_t n_head = 2;
constexpr std::int32_t n_layer = 2;
constexpr std::int32_t n_mels = 80;
constexpr std::int32_t n_fft = 201;
// The decoder is made to say one word and stop: its final norm puts out a fixed vector, so
// every step's logits are fixed too; end-of-text scores highest and the word next. Whisper
// never takes end-of-text as the first token, so each answer is that word alone, and a
// request takes milliseconds instead of decoding a whole context of noise.
constexpr std::int32_t end_of_text_token = 50256;  // of the English-only vocabulary
constexpr std::int32_t spoken_word_token = 7;

std::uint16_t to_half(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xff) - 127 + 15;
    std::uint32_t mantissa = bits & 0x7fffffu;
    if (exponent <= 0) {  // subnormal or zero in half precision
        if (exponent < -10) return static_cast<std::uint16_t>(sign);
        mantissa |= 0x800000u;
        const int shift = 14 - exponent;
        return static_cast<std::uint16_t>(sign | (mantissa >> shift));
    }
    if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13));
}

class Writer {
public:
    Writer(const std::filesystem::path& path, std::uint64_t seed) : out_(path, std::ios::binary | std::ios::trunc), state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    bool ok() const { return static_cast<bool>(out_); }

    void i32(std::int32_t v) { raw(&v, 4); }
    void u32(std::uint32_t v) { raw(&v, 4); }
    void text(std::string_view s) { raw(s.data(), s.size()); }
    void raw(const void* p, std::size_t n) { out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }

    // Uniform in [-scale, scale].
    float random(float scale) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return scale * (static_cast<float>(state_ >> 40) / 8388608.0f - 1.0f);
    }

    enum class Kind { f32, f16 };
    // Element value by its flat index; none: a random one.
    using Values = std::function<std::optional<float>(std::size_t)>;
    // dims in ggml order (the fastest-varying first); `fill` set: every value is it.
    void tensor(const std::string& name, std::vector<std::int32_t> dims, Kind kind = Kind::f32,
                std::optional<float> fill = std::nullopt, float scale = 0.05f, const Values& values = {}) {
        i32(static_cast<std::int32_t>(dims.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(kind == Kind::f16 ? 1 : 0);
        std::size_t n = 1;
        for (auto d : dims) {
            i32(d);
            n *= static_cast<std::size_t>(d);
        }
        text(name);
        for (std::size_t i = 0; i < n; ++i) {
            std::optional<float> chosen = fill;
            if (!chosen && values) chosen = values(i);
            const float v = chosen ? *chosen : random(scale);
            if (kind == Kind::f16) {
                const std::uint16_t h = to_half(v);
                raw(&h, 2);
            } else {
                raw(&v, 4);
            }
        }
    }

private:
    std::ofstream out_;
    std::uint64_t state_;
};

void norm(Writer& w, const std::string& name) {
    w.tensor(name + ".weight", {n_state}, Writer::Kind::f32, 1.0f);
    w.tensor(name + ".bias", {n_state}, Writer::Kind::f32, 0.0f);
}

void attention(Writer& w, const std::string& p) {
    using K = Writer::Kind;
    norm(w, p + "_ln");
    w.tensor(p + ".query.weight", {n_state, n_state}, K::f16);
    w.tensor(p + ".query.bias", {n_state});
    w.tensor(p + ".key.weight", {n_state, n_state}, K::f16);
    w.tensor(p + ".value.weight", {n_state, n_state}, K::f16);
    w.tensor(p + ".value.bias", {n_state});
    w.tensor(p + ".out.weight", {n_state, n_state}, K::f16);
    w.tensor(p + ".out.bias", {n_state});
}

// An encoder block attends to its own input only, a decoder block to the audio as well.
enum class BlockAttention { self, self_and_cross };

void block(Writer& w, const std::string& p, BlockAttention attends) {
    using K = Writer::Kind;
    norm(w, p + "mlp_ln");
    w.tensor(p + "mlp.0.weight", {n_state, 4 * n_state}, K::f16);
    w.tensor(p + "mlp.0.bias", {4 * n_state});
    w.tensor(p + "mlp.2.weight", {4 * n_state, n_state}, K::f16);
    w.tensor(p + "mlp.2.bias", {n_state});
    attention(w, p + "attn");
    if (attends == BlockAttention::self_and_cross) attention(w, p + "cross_attn");
}

// Invented syllable words; the decoder looks up " ", " -" and " '" by their text.
std::string word(std::int32_t i) {
    static const char* fixed[] = {" ", " -", " '", ".", ",", "?", "!", " halyard"};
    if (i < 8) return fixed[i];
    static const char* onsets[] = {"b", "d", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z"};
    static const char* vowels[] = {"a", "e", "i", "o", "u"};
    std::string out = " ";
    for (std::int32_t n = i; ; n /= 60) {
        out += onsets[n % 12];
        out += vowels[(n / 12) % 5];
        if (n < 60) break;
    }
    return out;
}

}  // namespace

Status write_random_whisper_model(const std::filesystem::path& path, std::uint64_t seed) {
    using K = Writer::Kind;
    Writer w(path, seed);
    if (!w.ok()) return fail("cannot write {}", path.string());
    w.u32(0x67676d6c);  // "ggml"
    for (std::int32_t v : {n_vocab, n_audio_ctx, n_state, n_head, n_layer, n_text_ctx, n_state, n_head, n_layer, n_mels,
                           std::int32_t{1} /* f16 matrices */})
        w.i32(v);
    w.i32(n_mels);
    w.i32(n_fft);
    for (std::int32_t i = 0; i < n_mels * n_fft; ++i) {
        const float v = w.random(0.05f);
        w.raw(&v, 4);
    }
    w.i32(n_words);
    for (std::int32_t i = 0; i < n_words; ++i) {
        const std::string t = word(i);
        w.u32(static_cast<std::uint32_t>(t.size()));
        w.text(t);
    }

    w.tensor("encoder.positional_embedding", {n_state, n_audio_ctx});
    w.tensor("encoder.conv1.weight", {3, n_mels, n_state}, K::f16);
    w.tensor("encoder.conv1.bias", {1, n_state});
    w.tensor("encoder.conv2.weight", {3, n_state, n_state}, K::f16);
    w.tensor("encoder.conv2.bias", {1, n_state});
    norm(w, "encoder.ln_post");
    for (std::int32_t i = 0; i < n_layer; ++i) block(w, fmt::format("encoder.blocks.{}.", i), BlockAttention::self);
    w.tensor("decoder.positional_embedding", {n_state, n_text_ctx});
    w.tensor("decoder.token_embedding.weight", {n_state, n_vocab}, K::f16, std::nullopt, 0.05f,
             [](std::size_t i) -> std::optional<float> {
                 if (i % n_state != 0) return std::nullopt;
                 const auto token = static_cast<std::int32_t>(i / n_state);
                 if (token == end_of_text_token) return 3.0f;
                 if (token == spoken_word_token) return 1.5f;
                 return std::nullopt;
             });
    w.tensor("decoder.ln.weight", {n_state}, K::f32, 0.0f);
    w.tensor("decoder.ln.bias", {n_state}, K::f32, std::nullopt, 0.0f,
             [](std::size_t i) -> std::optional<float> { return i == 0 ? 10.0f : 0.0f; });
    for (std::int32_t i = 0; i < n_layer; ++i)
        block(w, fmt::format("decoder.blocks.{}.", i), BlockAttention::self_and_cross);
    if (!w.ok()) return fail("cannot write {}", path.string());
    return {};
}

}  // namespace halyard::testkit
