// Chat-like text made of real Russian and English words, for the search benches.
//
// The words come from the system's word lists (Debian's hunspell-ru and wamerican): Russian
// dictionary forms with the inflections of their hunspell suffix rules, English words as listed.
// A fixed seed picks a working vocabulary, ranks it (shorter words tend to be the common ones) and
// draws words by a Zipf law over those ranks, so the same seed always gives the same text.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/utf8.h"

namespace kivo::bench {

inline constexpr const char* kRussianWords = "/usr/share/hunspell/ru_RU.dic";
inline constexpr const char* kRussianAffixes = "/usr/share/hunspell/ru_RU.aff";
inline constexpr const char* kEnglishWords = "/usr/share/dict/american-english";

// What to install when a word list is missing, or nothing when all are there.
inline std::optional<std::string> missing_word_lists() {
    std::string out;
    for (const auto& [file, package] :
         {std::pair{kRussianWords, "hunspell-ru"}, std::pair{kRussianAffixes, "hunspell-ru"},
          std::pair{kEnglishWords, "wamerican"}})
        if (!std::ifstream(file)) out += std::string("  ") + file + " is missing (apt-get install " + package + ")\n";
    if (out.empty()) return std::nullopt;
    return "The search bench builds its text from real words and needs the system's word lists:\n" + out +
           "scripts/install-deps installs both packages.";
}

namespace detail {

inline bool is_russian_lower(char32_t c) { return (c >= U'а' && c <= U'я') || c == U'ё'; }
inline bool is_english_lower(char32_t c) { return c >= U'a' && c <= U'z'; }

// One hunspell suffix rule: `strip` is cut from the end of a word that ends as `condition` says,
// then `add` appended.
struct SuffixRule {
    std::u32string strip, add;
    struct Element {
        bool any = false, negated = false;
        std::u32string chars;
    };
    std::vector<Element> condition;

    bool applies(const std::u32string& word) const {
        if (word.size() < condition.size() || word.size() < strip.size()) return false;
        if (word.compare(word.size() - strip.size(), strip.size(), strip) != 0) return false;
        const std::size_t base = word.size() - condition.size();
        for (std::size_t i = 0; i < condition.size(); ++i) {
            const auto& e = condition[i];
            if (e.any) continue;
            const bool in = e.chars.find(word[base + i]) != std::u32string::npos;
            if (in == e.negated) return false;
        }
        return true;
    }
};

inline std::vector<SuffixRule::Element> parse_condition(const std::u32string& text) {
    std::vector<SuffixRule::Element> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        SuffixRule::Element e;
        if (text[i] == U'.') {
            e.any = true;
        } else if (text[i] == U'[') {
            const std::size_t close = text.find(U']', i);
            if (close == std::u32string::npos) return {};
            std::size_t from = i + 1;
            if (from < close && text[from] == U'^') {
                e.negated = true;
                ++from;
            }
            e.chars = text.substr(from, close - from);
            i = close;
        } else {
            e.chars = text.substr(i, 1);
        }
        out.push_back(std::move(e));
    }
    return out;
}

inline std::map<char32_t, std::vector<SuffixRule>> read_suffix_rules(const char* path) {
    std::map<char32_t, std::vector<SuffixRule>> rules;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, flag, strip, add, condition;
        if (!(fields >> kind >> flag >> strip >> add >> condition) || kind != "SFX") continue;
        if (add == "Y" || add == "N") continue;  // the header of a rule group
        if (const auto slash = add.find('/'); slash != std::string::npos) add.resize(slash);
        SuffixRule r;
        r.strip = strip == "0" ? U"" : utf8::decode(strip);
        r.add = add == "0" ? U"" : utf8::decode(add);
        r.condition = parse_condition(utf8::decode(condition));
        rules[utf8::decode(flag).front()].push_back(std::move(r));
    }
    return rules;
}

}  // namespace detail

class WordCorpus {
public:
    static constexpr std::size_t kRussianLemmas = 25'000;
    static constexpr std::size_t kEnglishWordsUsed = 12'000;

    explicit WordCorpus(std::uint64_t seed) : rng_(seed) {
        load_russian();
        load_english();
        zipf_ru_ = make_zipf(ru_.size());
        zipf_en_ = make_zipf(en_.size());
    }

    // One word: a lemma by its rank, then one of its forms (the dictionary form most often).
    std::string word(bool russian) {
        if (!russian) return en_[zipf_en_(rng_)];
        const auto& forms = ru_[zipf_ru_(rng_)];
        if (forms.size() == 1 || rng_() % 100 < 40) return forms.front();
        return forms[1 + rng_() % (forms.size() - 1)];
    }
    std::mt19937_64& rng() { return rng_; }

private:
    void load_russian() {
        const auto rules = detail::read_suffix_rules(kRussianAffixes);
        std::ifstream in(kRussianWords);
        std::string line;
        std::getline(in, line);                                      // the word count
        std::vector<std::pair<std::u32string, std::string>> lemmas;  // word, flags
        while (std::getline(in, line)) {
            const auto slash = line.find('/');
            std::u32string w = utf8::decode(line.substr(0, slash));
            if (w.empty() || !std::all_of(w.begin(), w.end(), detail::is_russian_lower)) continue;
            lemmas.emplace_back(std::move(w), slash == std::string::npos ? std::string() : line.substr(slash + 1));
        }
        std::shuffle(lemmas.begin(), lemmas.end(), rng_);
        lemmas.resize(std::min(lemmas.size(), kRussianLemmas));
        rank_by_length(lemmas, [](const auto& l) { return l.first.size(); });
        for (const auto& [lemma, flags] : lemmas) {
            std::vector<std::string> forms{utf8::encode(lemma)};
            for (char32_t flag : utf8::decode(flags)) {
                auto it = rules.find(flag);
                if (it == rules.end()) continue;
                for (const auto& r : it->second)
                    if (r.applies(lemma)) {
                        std::string form = utf8::encode(lemma.substr(0, lemma.size() - r.strip.size()) + r.add);
                        if (std::find(forms.begin(), forms.end(), form) == forms.end())
                            forms.push_back(std::move(form));
                    }
            }
            ru_.push_back(std::move(forms));
        }
    }

    void load_english() {
        std::ifstream in(kEnglishWords);
        std::string line;
        while (std::getline(in, line)) {
            std::u32string w = utf8::decode(line);
            if (!w.empty() && std::all_of(w.begin(), w.end(), detail::is_english_lower)) en_.push_back(line);
        }
        std::shuffle(en_.begin(), en_.end(), rng_);
        en_.resize(std::min(en_.size(), kEnglishWordsUsed));
        rank_by_length(en_, [](const std::string& w) { return w.size(); });
    }

    // Common words are short: ranks follow the length, with noise so that lengths mix.
    template <class T, class Length>
    void rank_by_length(std::vector<T>& items, Length length) {
        std::normal_distribution<double> noise(0.0, 2.0);
        std::vector<std::pair<double, std::size_t>> keys;
        for (std::size_t i = 0; i < items.size(); ++i)
            keys.emplace_back(static_cast<double>(length(items[i])) + noise(rng_), i);
        std::sort(keys.begin(), keys.end());
        std::vector<T> out;
        out.reserve(items.size());
        for (const auto& [_, i] : keys) out.push_back(std::move(items[i]));
        items = std::move(out);
    }

    static std::discrete_distribution<std::size_t> make_zipf(std::size_t n) {
        std::vector<double> weights(n);
        for (std::size_t i = 0; i < n; ++i) weights[i] = 1.0 / std::pow(static_cast<double>(i + 1), 1.0);
        return {weights.begin(), weights.end()};
    }

    std::mt19937_64 rng_;
    std::vector<std::vector<std::string>> ru_;  // per lemma: the dictionary form, then its inflections
    std::vector<std::string> en_;
    std::discrete_distribution<std::size_t> zipf_ru_, zipf_en_;
};

}  // namespace kivo::bench
