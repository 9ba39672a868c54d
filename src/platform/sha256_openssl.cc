// Replaced by the libcrypto digest.
