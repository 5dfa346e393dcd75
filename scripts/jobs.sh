# Sourced: QXVANNIC_JOBS, how many jobs a build or a fuzz run may use at once (default: every
# core); anything but a positive whole number is refused.

# True when $1 is a positive whole number (digits only, no leading zero).
positive_number() {
    case "$1" in '' | *[!0-9]* | 0*) return 1 ;; esac
}

QXVANNIC_JOBS="${QXVANNIC_JOBS:-$(nproc)}"
if ! positive_number "$QXVANNIC_JOBS"; then
    echo "QXVANNIC_JOBS must be a positive whole number, not '$QXVANNIC_JOBS'" >&2
    exit 2
fi
export QXVANNIC_JOBS
