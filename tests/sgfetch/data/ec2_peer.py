#!/usr/bin/env python3
"""The EC2 peer of the cloud discovery tests, on 127.0.0.1.

  ec2_peer.py moto < setup.json
      moto's server, on a port of the kernel's choice, with IAM
      authentication on: every request must carry a Signature Version 4 that
      moto recomputes with the secret of an IAM access key. setup.json:
      {"instances": [{"name": "web1", "region": "us-east-1", "tags": {"env":
      "prod"}}, ...]}. Prints one JSON line {"port": ..., "key": ...,
      "secret": ..., "ids": {"web1": "i-...", ...}} once the instances run and
      authentication is on.

It serves until its standard input reaches end of file (the test closes
it), then exits.
"""
import functools
import json
import os
import sys
import urllib.parse


def serve_moto():
    setup = json.loads(sys.stdin.readline())
    os.environ.setdefault("AWS_ACCESS_KEY_ID", "setup")
    os.environ.setdefault("AWS_SECRET_ACCESS_KEY", "setup")
    import boto3
    from botocore.config import Config
    from moto.server import ThreadedMotoServer

    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    port = server.get_host_and_port()[1]
    url = f"http://127.0.0.1:{port}"

    # Each set-up request is sent once and waited for as long as it takes:
    # the first that reaches EC2 loads moto's backend, which on a starved
    # machine outlasts boto3's read time-out, and a request sent again would
    # start a second instance.
    once = Config(retries={"total_max_attempts": 1}, connect_timeout=600, read_timeout=600)

    def client(kind, region="us-east-1"):
        return boto3.client(kind, region_name=region, endpoint_url=url, config=once)

    iam = client("iam")
    iam.create_user(UserName="korvane")
    iam.put_user_policy(
        UserName="korvane",
        PolicyName="describe",
        PolicyDocument=json.dumps({
            "Version": "2012-10-17",
            "Statement": [{"Effect": "Allow", "Action": "ec2:DescribeInstances", "Resource": "*"}],
        }),
    )
    key = iam.create_access_key(UserName="korvane")["AccessKey"]

    ids = {}
    for inst in setup.get("instances", []):
        ec2 = client("ec2", inst.get("region", "us-east-1"))
        tags = [{"Key": k, "Value": v} for k, v in inst.get("tags", {}).items()]
        params = {"ImageId": "ami-12c6146b", "MinCount": 1, "MaxCount": 1}
        if tags:
            params["TagSpecifications"] = [{"ResourceType": "instance", "Tags": tags}]
        ids[inst["name"]] = ec2.run_instances(**params)["Instances"][0]["InstanceId"]

    # From here on moto checks every request's signature and permissions.
    from moto import settings
    from moto.core.authorization import ActionAuthenticatorMixin
    from moto.iam import access_control

    # moto recomputes a GET's signature the wrong way twice: over its parsed
    # query parameters as if they were the body (AWS hashes the empty body of
    # a GET), and over the URL as werkzeug rebuilt it, with escapes such as
    # %3A already decoded. Sign what AWS signs instead: the empty body and the
    # query decoded, then encoded the RFC 3986 way and sorted, so that a
    # correctly signed GET passes and nothing else does.
    make_request = access_control.IAMRequestBase._create_aws_request

    def create_aws_request(self):
        request = make_request(self)
        if self._method == "GET":
            parts = urllib.parse.urlsplit(request.url)
            pairs = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
            quote = functools.partial(urllib.parse.quote, safe="-_.~")
            query = "&".join(sorted(f"{quote(k)}={quote(v)}" for k, v in pairs))
            request.url = urllib.parse.urlunsplit(parts._replace(query=query))
            request.data = b""
        return request

    access_control.IAMRequestBase._create_aws_request = create_aws_request

    settings.INITIAL_NO_AUTH_ACTION_COUNT = 0
    ActionAuthenticatorMixin.request_count = 0

    print(json.dumps({"port": port, "key": key["AccessKeyId"], "secret": key["SecretAccessKey"], "ids": ids}), flush=True)
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    if sys.argv[1:] != ["moto"]:
        sys.exit("usage: ec2_peer.py moto")
    serve_moto()
