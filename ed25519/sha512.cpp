// SHA-512 (FIPS 180-4): the compression function, the byte-at-a-time streaming form and the one-shot
// hash of 32 bytes. Words are read and written big-endian; all sums are modulo 2^64. No branch or
// memory index depends on the bytes hashed, only on how many there are.
#include "sha512.h"

#include "wipe.h"

using zan::ed25519::ed_wipe;

// Round constants: the first 64 bits of the fractional parts of the cube roots of the first 80 primes.
const std::uint64_t ed_sha512_k[80] =
    {0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL,
     0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL, 0x12835b0145706fbeULL,
     0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL, 0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
     0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
     0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL, 0x983e5152ee66dfabULL,
     0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
     0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL,
     0x53380d139d95b3dfULL, 0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
     0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
     0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL, 0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL,
     0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL,
     0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
     0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL, 0xca273eceea26619cULL,
     0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL,
     0x113f9804bef90daeULL, 0x1b710b35131c471bULL, 0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
     0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// Initial hash value: the first 64 bits of the fractional parts of the square roots of the first 8 primes.
const std::uint64_t ed_sha512_iv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                       0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                       0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

static std::uint64_t load64_be(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return v;
}

static void store64_be(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; i--) {
        p[i] = std::uint8_t(v);
        v >>= 8;
    }
}

static std::uint64_t rotr(std::uint64_t x, int n) { return x >> n | x << (64 - n); }

static std::uint64_t big_sigma0(std::uint64_t x) { return rotr(x, 28) ^ rotr(x, 34) ^ rotr(x, 39); }
static std::uint64_t big_sigma1(std::uint64_t x) { return rotr(x, 14) ^ rotr(x, 18) ^ rotr(x, 41); }
static std::uint64_t small_sigma0(std::uint64_t x) { return rotr(x, 1) ^ rotr(x, 8) ^ x >> 7; }
static std::uint64_t small_sigma1(std::uint64_t x) { return rotr(x, 19) ^ rotr(x, 61) ^ x >> 6; }
static std::uint64_t ch(std::uint64_t x, std::uint64_t y, std::uint64_t z) { return (x & y) ^ (~x & z); }
static std::uint64_t maj(std::uint64_t x, std::uint64_t y, std::uint64_t z) { return (x & y) ^ (x & z) ^ (y & z); }

void ed_sha512_block(ed_sha512_state* s, const std::uint8_t block[128]) {
    // The whole 80-word message schedule is built before the rounds.
    std::uint64_t w[80];
    for (int t = 0; t < 16; t++) w[t] = load64_be(block + 8 * t);
    for (int t = 16; t < 80; t++) w[t] = small_sigma1(w[t - 2]) + w[t - 7] + small_sigma0(w[t - 15]) + w[t - 16];

    std::uint64_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3];
    std::uint64_t e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
    for (int t = 0; t < 80; t++) {
        const std::uint64_t t1 = h + big_sigma1(e) + ch(e, f, g) + ed_sha512_k[t] + w[t];
        const std::uint64_t t2 = big_sigma0(a) + maj(a, b, c);
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    s->h[0] += a;
    s->h[1] += b;
    s->h[2] += c;
    s->h[3] += d;
    s->h[4] += e;
    s->h[5] += f;
    s->h[6] += g;
    s->h[7] += h;
    ed_wipe(w, sizeof w);   // the schedule may hold words of a seed
}

void ed_sha512_init(ed_sha512_state* s) {
    for (int i = 0; i < 8; i++) s->h[i] = ed_sha512_iv[i];
    s->total = 0;
    s->fill = 0;
}

// Appends one byte to the block being collected and compresses the block once it is full. Every byte,
// message and padding alike, takes this road; it does not count towards total.
static void push_byte(ed_sha512_state* s, std::uint8_t byte) {
    s->buf[s->fill++] = byte;
    if (s->fill == 128) {
        ed_sha512_block(s, s->buf);
        s->fill = 0;
    }
}

void ed_sha512_update(ed_sha512_state* s, const std::uint8_t* data, std::uint64_t len) {
    s->total += len;
    for (std::uint64_t i = 0; i < len; i++) push_byte(s, data[i]);
}

void ed_sha512_final(ed_sha512_state* s, std::uint8_t out[64]) {
    // The length field is 128 bits; messages are shorter than 2^61 bytes, so its high half is zero and
    // the bit count fits in 64 bits.
    const std::uint64_t bits = s->total * 8;
    push_byte(s, 0x80);
    while (s->fill != 112) push_byte(s, 0);        // may compress once, when 0x80 landed past 111
    for (int i = 0; i < 8; i++) push_byte(s, 0);   // high half of the length
    for (int i = 7; i >= 0; i--) push_byte(s, std::uint8_t(bits >> (8 * i)));   // compresses the last block
    for (int i = 0; i < 8; i++) store64_be(out + 8 * i, s->h[i]);
}

void ed_sha512(std::uint8_t out[64], const std::uint8_t in[32]) {
    ed_sha512_state s;
    ed_sha512_init(&s);
    ed_sha512_update(&s, in, 32);
    ed_sha512_final(&s, out);
    ed_wipe(&s, sizeof s);   // it held the seed and its digest
}
