# Sourced by the wrappers: the tests' own D-Bus session bus. It can start only
# the services a wrapper names (the accessibility bus, a desktop session's own
# helpers), never what the machine's desktops installed in the system's service
# directories: a call to a name no test owns yet (a notification, say) would
# start the desktop's daemon, which would then keep the name from the test
# that means to own it; and the host's keyring or wallet daemons would ask for
# a password nobody types.
#
#   write_session_bus_config <scratch folder> <service name>...
#       writes <scratch folder>/session.conf (for dbus-run-session
#       --config-file) and its service folder, <scratch folder>/services, with
#       the system's service files of the names given that are installed.
#   start_private_session_bus <scratch folder> <service name>...
#       writes them and starts a bus (dbus-launch), exporting its address and
#       adding its process to the caller's `pids`.
write_session_bus_config() {
    local scratch=$1 service
    shift
    mkdir "$scratch/services"
    for service in "$@"; do
        if [[ -r /usr/share/dbus-1/services/$service.service ]]; then
            ln -s "/usr/share/dbus-1/services/$service.service" "$scratch/services/"
        fi
    done
    # The limits are those of the system's own session bus (as good as none).
    cat >"$scratch/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$scratch/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="pending_fd_timeout">150000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_pending_service_starts">10000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
CONF
}

start_private_session_bus() {
    write_session_bus_config "$@"
    eval "$(dbus-launch --sh-syntax --config-file="$1/session.conf")"
    pids+=("$DBUS_SESSION_BUS_PID")
}
