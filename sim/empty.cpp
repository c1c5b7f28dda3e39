// Keeps the 64-bit model library non-empty before its models exist.
