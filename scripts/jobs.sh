# Sourced: QXVANNIC_JOBS, how many jobs a build or a fuzz run may use at once (default: every
# core); anything but a positive whole number is refused.
QXVANNIC_JOBS="${QXVANNIC_JOBS:-$(nproc)}"
case "$QXVANNIC_JOBS" in
'' | *[!0-9]* | 0*)
    echo "QXVANNIC_JOBS must be a positive whole number, not '$QXVANNIC_JOBS'" >&2
    exit 2
    ;;
esac
export QXVANNIC_JOBS
