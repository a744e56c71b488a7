# The SSH side of fetch-device-ssh and deploy, sourced by them (they define fail).
#   parse_ssh_url URL     sets ssh_user, ssh_host, ssh_port and host_label from
#                         ssh://[user@]host[:port], or parse_error, and returns 1
#   make_ssh_command      sets ssh_command from those, ssh_key and ssh_config
#   run_ssh OUT SCRIPT    runs SCRIPT with the device's sh, its output into OUT; fails in
#                         one line when the device cannot be reached or refuses us
#   sh_quote VALUE        VALUE as one word of the device's sh

parse_ssh_url() {
  local url=$1 user='([a-z_][a-z0-9_.-]{0,31})' name='([A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?)'
  local address='(\[[0-9A-Fa-f:.]+\])' port='([0-9]{1,5})'
  ssh_user= ssh_host= ssh_port= parse_error=
  if [[ $url =~ ^ssh://($user@)?($name|$address)(:$port)?$ ]]; then
    ssh_user=${BASH_REMATCH[2]}
    ssh_host=${BASH_REMATCH[3]}
    ssh_port=${BASH_REMATCH[8]}
  else
    parse_error="not an ssh://[user@]host[:port] URL: '$url'"
    return 1
  fi
  if [ -n "$ssh_port" ] && { [ $((10#$ssh_port)) -lt 1 ] || [ $((10#$ssh_port)) -gt 65535 ]; }; then
    parse_error="the port of '$url' is not from 1 to 65535"
    return 1
  fi
  [ -z "$ssh_port" ] || ssh_port=$((10#$ssh_port))
  ssh_host=${ssh_host#[}
  ssh_host=${ssh_host%]}
  local shown=$ssh_host
  [[ $shown != *:* ]] || shown="[$shown]"
  host_label=${ssh_user:+$ssh_user@}$shown${ssh_port:+:$ssh_port}
}

# Never a password prompt, nor a question about a host key: either fails at once.
make_ssh_command() {
  ssh_command=(ssh -o BatchMode=yes -o ConnectTimeout="${SSH_CONNECT_TIMEOUT:-10}")
  [ -z "$ssh_config" ] || ssh_command+=(-F "$ssh_config")
  [ -z "$ssh_key" ] || ssh_command+=(-i "$ssh_key" -o IdentitiesOnly=yes)
  [ -z "$ssh_port" ] || ssh_command+=(-p "$ssh_port")
  [ -z "$ssh_user" ] || ssh_command+=(-l "$ssh_user")
  ssh_command+=(-- "$ssh_host")
}

# ssh's own reasons, in one line each; anything else is the device's command failing.
run_ssh() {
  local out=$1 script=$2 status=0 errors_file errors reason
  errors_file=$(mktemp)
  "${ssh_command[@]}" "$script" >"$out" 2>"$errors_file" || status=$?
  errors=$(tr -d '\r' <"$errors_file")
  rm -f "$errors_file"
  [ $status != 0 ] || return 0
  reason=$(grep -v '^[*@]\|^$' <<<"$errors" | tail -n1 || true)
  [ $status = 255 ] || fail "the command on $host_label failed (status $status): $reason"
  case $errors in
    *"REMOTE HOST IDENTIFICATION HAS CHANGED"*)
      fail "the host key of $host_label has changed since it was last seen: check the device, then fix known_hosts" ;;
    *"Host key verification failed"*)
      fail "the host key of $host_label is not known: check its fingerprint and add it to known_hosts, then try again" ;;
    *"Permission denied"*)
      fail "$host_label refused the key${ssh_key:+ $ssh_key}: $reason" ;;
    *)
      fail "cannot reach $host_label: ${reason:-ssh failed}" ;;
  esac
}

sh_quote() {
  local quote="'" escaped="'\\''"
  printf "'%s'" "${1//$quote/$escaped}"
}
