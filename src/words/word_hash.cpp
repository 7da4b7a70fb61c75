/*
 * Holds the seed hash_word starts from; hashes taken before it is set may not match later ones.
 */
#include "word_hash.hpp"

#include "../Radikon/process_once.hpp"

namespace radikon::words {

std::uint64_t hash_seed = 0;

void set_hash_seed(std::uint64_t seed)
{
    static ProcessOnce once;
    once.run([seed] { hash_seed = mix(seed); });
}

}  // namespace radikon::words
